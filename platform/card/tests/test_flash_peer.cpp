// The board controller's programming port, bit-banged on GPIO as the driver's
// flash programming request does it.

#include <gtest/gtest.h>

#include "card/card.h"

namespace {

using card::Card;

constexpr LONGLONG kP = 200;  // clock periods in microseconds, the driver's defaults
constexpr LONGLONG kQ = 100;

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override { m_Card.WritePort(0xA8, 2, m_Card.ReadPort(0xA8, 2) | 0xC0); }

    void Wait(LONGLONG us) { wdk::clock::Advance(us * 10); }
    void Pin(UCHAR bit, bool high) {
        const ULONG value = m_Card.ReadPort(0xA6, 1);
        m_Card.WritePort(0xA6, 1, high ? (value | bit) : (value & ~ULONG(bit)));
    }
    void Data(bool high) { Pin(0x80, high); }
    void Clock(bool high) { Pin(0x40, high); }
    void Enable(bool high) { Pin(0x20, high); }

    void Bit(bool d, LONGLONG a, LONGLONG b, LONGLONG c) {
        Data(d);
        Wait(a);
        Clock(false);
        Wait(b);
        Clock(true);
        Wait(c);
    }
    void Bits(ULONG value, int count, LONGLONG a, LONGLONG b, LONGLONG c) {
        for (int i = count - 1; i >= 0; --i) {
            Bit((value >> i) & 1, a, b, c);
        }
    }

    void Enter() {
        Wait(kQ);
        Bits(0x5AA5, 16, kQ, kP + kQ, 2 * kP);
        Wait(500);
    }
    void SetUpProgramming() {
        Wait(kQ);
        Bits(0xFD00, 16, kQ, kP + kQ, 2 * kP);
        Wait(kP);
        Bits(0x21, 7, kQ, kP + kQ, 2 * kP);
        Wait(kP);
        Bits(0xBC, 8, kQ, kP, kP + kQ);
        Wait(kQ);
        Data(true);
        Clock(false);
        Wait(20);
        Clock(true);
        Wait(30);
    }
    void Program(const std::vector<BYTE>& image) {
        Wait(2 * kQ);
        Bits(0, 16, kQ, kQ + kP, 2 * kP);
        Wait(kQ);
        Bits(0x21, 7, kQ, kQ + kP, 2 * kP);
        Wait(kQ);
        for (BYTE b : image) {
            Wait(kQ);
            Bits(b, 8, 0, kP, kP);
            Data(false);
            Clock(false);
            Wait(kQ);
            Clock(true);
            Wait(kP);
        }
    }
    void Erase(LONGLONG pulse = 3000 * kP) {
        Wait(2 * kQ);
        ULONG bits = 0;
        for (int i : {18, 21, 22}) {
            bits |= 1u << (31 - i);
        }
        Bits(bits, 31, kP, kP + kQ, 2 * kP);
        Wait(kQ);
        Clock(false);
        Wait(pulse);
        Clock(true);
        Wait(500 * kP);
    }
    // Reads `count` bytes back as the verify step does.
    std::vector<BYTE> Read(size_t count) {
        m_Card.WritePort(0xA8, 2, m_Card.ReadPort(0xA8, 2) | 0xC0);
        Bits(0, 16, 0, kP, kP);
        Bits(0x0A, 7, 0, kP, kP);
        std::vector<BYTE> bytes;
        for (size_t n = 0; n < count; ++n) {
            m_Card.WritePort(0xA8, 2, (m_Card.ReadPort(0xA8, 2) & ~0xC0u) | 0x40);
            BYTE b = 0;
            for (int i = 0; i < 8; ++i) {
                Clock(false);
                Wait(kP);
                Clock(true);
                Wait(kP);
                b = BYTE((b << 1) | ((m_Card.ReadPort(0xA6, 1) >> 7) & 1));
            }
            bytes.push_back(b);
            m_Card.WritePort(0xA8, 2, m_Card.ReadPort(0xA8, 2) | 0xC0);
            Data(false);
            Clock(false);
            Wait(20);
            Clock(true);
        }
        return bytes;
    }

    // One request of the driver: enable high, the sequence, enable low.
    template <typename Body>
    void Request(Body body) {
        Enable(true);
        Wait(kQ);
        Enter();
        body();
        Enable(false);
    }

    static std::vector<BYTE> Image(size_t size) {
        std::vector<BYTE> image(size);
        for (size_t i = 0; i < size; ++i) {
            image[i] = BYTE((i * 31) ^ (i >> 3));
        }
        return image;
    }

    static card::CardConfig HdmiBoard() {
        card::CardConfig config;
        config.Pci.SubsystemId = 0xA108;
        return config;
    }

    Card m_Card{HdmiBoard()};
};

TEST_F(FlashTest, ProgrammedImageReadsBackEqual) {
    const std::vector<BYTE> image = Image(300);
    Request([&] { Erase(); });
    Request([&] {
        SetUpProgramming();
        Program(image);
    });
    std::vector<BYTE> read;
    Request([&] { read = Read(image.size()); });

    EXPECT_EQ(read, image);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), m_Card.Flash().Image().begin()));
    EXPECT_EQ(m_Card.Flash().Image()[image.size()], 0xFF);
}

TEST_F(FlashTest, CorruptedFlashShowsInTheReadBack) {
    const std::vector<BYTE> image = Image(64);
    Request([&] { Erase(); });
    Request([&] {
        SetUpProgramming();
        Program(image);
    });
    m_Card.Flash().Image()[17] ^= 0x10;
    std::vector<BYTE> read;
    Request([&] { read = Read(image.size()); });
    ASSERT_EQ(read.size(), image.size());
    EXPECT_EQ(read[17], image[17] ^ 0x10);
    read[17] = image[17];
    EXPECT_EQ(read, image);
}

TEST_F(FlashTest, ProgrammingOnlyClearsBitsSoAnUnerasedFlashMixesImages) {
    m_Card.Flash().Image().assign(card::FlashPeer::kFlashBytes, 0x0F);
    Request([&] {
        SetUpProgramming();
        Program({0xF3});
    });
    EXPECT_EQ(m_Card.Flash().Image()[0], 0x03);
}

TEST_F(FlashTest, ProgrammingWithoutSetUpOrKeyWritesNothing) {
    Request([&] { Program({0x00, 0x00}); });
    Enable(true);
    Bits(0x1234, 16, kQ, kP + kQ, 2 * kP);  // wrong key
    SetUpProgramming();
    Program({0x00});
    Enable(false);
    EXPECT_EQ(m_Card.Flash().BytesProgrammed(), 0u);
    EXPECT_EQ(m_Card.Flash().Image()[0], 0xFF);
}

TEST_F(FlashTest, ShortErasePulseLeavesTheFlashAlone) {
    m_Card.Flash().Image()[5] = 0;
    Request([&] { Erase(1000); });  // 1 ms
    EXPECT_EQ(m_Card.Flash().Image()[5], 0);
    EXPECT_EQ(m_Card.Flash().EraseCount(), 0u);
    Request([&] { Erase(); });
    EXPECT_EQ(m_Card.Flash().Image()[5], 0xFF);
}

}  // namespace
