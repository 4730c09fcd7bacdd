// Codec objects against the card's serial buses.
#include "board_fixture.h"

namespace {

class CodecTest : public BoardTest {
protected:
    void SetUp() override {
        StartCard(Board(0x7284, 0x5550));  // no board design: 4396 DACs on SPI
        card->Spi().ClearTrace();
        card->TwoWire().ClearTrace();
    }

    PCODEC Make(CodecKind kind, UCHAR address = 0, ULONG option = 0) {
        PCODEC codec = nullptr;
        EXPECT_EQ(NewCodec(kind, Registers(), address, option, Adapter(), &codec), STATUS_SUCCESS);
        codecs.push_back(codec);
        return codec;
    }

    void TearDown() override {
        for (PCODEC codec : codecs) {
            codec->Release();
        }
        BoardTest::TearDown();
    }

    static WAVEFORMATEX Format(ULONG rate, USHORT bits) {
        return {WAVE_FORMAT_PCM, 2, rate, rate * 2 * bits / 8, static_cast<USHORT>(2 * bits / 8), bits, 0};
    }

    std::vector<PCODEC> codecs;
};

TEST_F(CodecTest, Cs4396GainIndexFollowsItsTable) {
    struct Case {
        LONG level;
        UCHAR value;
    };
    const Case cases[] = {
        {0, 255}, {-16384, 227}, {-60 * 65536, 0}, {static_cast<LONG>(0x80000000), 0}, {-65536, 160}, {-6 * 65536, 28},
    };
    PCODEC dac = Make(CodecKind4396);
    for (const Case& c : cases) {
        EXPECT_EQ(dac->DbToGainIndex(c.level, 0, 0, 0), c.value) << "level " << c.level;
    }
}

TEST_F(CodecTest, Cs4396SendsOnlyChangedVolumesAndRestoresThem) {
    PCODEC dac = Make(CodecKind4396, 0x10);
    dac->SetNodeValue(20, 0, 0x80);
    dac->SetNodeValue(20, 0, 0x80);
    dac->SetNodeValue(21, 1, 0x40);
    dac->SetNodeValue(22, 0, 0x11);  // no such node
    dac->SetNodeValue(20, 2, 0x11);  // no such channel
    EXPECT_EQ(SpiWords(0x91), (std::vector<ULONG>{0x2380, 0x2440}));
    EXPECT_EQ(card->Chip("dac1")->Register(3), 0x80u);

    card->Spi().ClearTrace();
    dac->RestoreRegisters();
    EXPECT_EQ(SpiWords(0x91), (std::vector<ULONG>{0x2380, 0x2440}));
}

TEST_F(CodecTest, FormatWordsOfEachConverter) {
    struct Case {
        CodecKind kind;
        UCHAR address;
        ULONG option;
        ULONG rate;
        USHORT bits;
        UCHAR control;
        std::vector<ULONG> words;
    };
    const Case cases[] = {
        {CodecKind8785, 0x30, 0, 96000, 24, 0x31, {0x0E01, 0x0028, 0x0202}},
        {CodecKind8785, 0x30, 0, 192000, 32, 0x31, {0x0E01, 0x0030, 0x0203}},
        {CodecKind4396, 0x00, 0, 48000, 16, 0x81, {0x2102}},
        {CodecKind4396, 0x00, 0, 96000, 16, 0x81, {0x210A}},
        {CodecKind4396, 0x00, 0, 192000, 16, 0x81, {0x2112}},
        {CodecKind4396A, 0x20, 0, 48000, 32, 0xA1, {0x208D}},
        {CodecKind4245, 0x8F, 1, 96000, 24, 0x8F, {0x9E0440}},
        {CodecKind4245, 0x8F, 0, 192000, 24, 0x8F, {0x9E0380}},
        {CodecKind4362, 0x10, 0, 96000, 24, 0x9F, {0x300625, 0x300925, 0x300C25}},
        {CodecKind1796, 0x40, 0, 96000, 24, 0xC1, {0x1401}},
    };
    for (const Case& c : cases) {
        card->Spi().ClearTrace();
        PCODEC codec = Make(c.kind, c.address, c.option);
        WAVEFORMATEX format = Format(c.rate, c.bits);
        EXPECT_EQ(codec->SetFormat(&format, 1), STATUS_SUCCESS);
        EXPECT_EQ(SpiWords(c.control), c.words) << "kind " << c.kind << " at " << c.rate << " Hz";
    }
}

TEST_F(CodecTest, RateFlagsOfEachConverter) {
    struct Case {
        CodecKind kind;
        ULONG rate;
        UCHAR flags;
    };
    const Case cases[] = {
        {CodecKind4396, 96000, 0x10},  {CodecKind4396, 192000, 0},  {CodecKind4396A, 48000, 0x20},
        {CodecKind4396A, 96000, 0x10}, {CodecKind4396A, 192000, 0}, {CodecKind4245, 48000, 0x10},
        {CodecKind4245, 96000, 0},     {CodecKindAC97, 48000, 0},   {CodecKind5381, 96000, 0x10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Make(c.kind)->GetRateFlags(c.rate), c.flags) << "kind " << c.kind << " at " << c.rate;
    }
}

TEST_F(CodecTest, Cs4245GainOffsetIsClampedPerSide) {
    Make(CodecKind4245, 0x8F, 0)->SetGainOffset(-32);
    Make(CodecKind4245, 0x8F, 1)->SetGainOffset(-32);
    Make(CodecKind4245, 0x8F, 0)->SetGainOffset(5);
    EXPECT_EQ(SpiWords(0x8F), (std::vector<ULONG>{0x9E0A20, 0x9E0B20, 0x9E0728, 0x9E0828, 0x9E0A00, 0x9E0B00}));
}

TEST_F(CodecTest, PowerStateChangesOnlyOnANewValidState) {
    PCODEC dac = Make(CodecKind4362, 0x10, 0);  // SPI form
    dac->SetPowerState(1);
    EXPECT_EQ(SpiWords(0x9F), (std::vector<ULONG>{0x300181, 0x3003B4, 0x300401, 0x300180}));
    card->Spi().ClearTrace();
    dac->SetPowerState(1);
    dac->SetPowerState(0);
    dac->SetPowerState(5);
    EXPECT_TRUE(SpiWords(0x9F).empty());
    dac->SetPowerState(3);
    EXPECT_EQ(SpiWords(0x9F), (std::vector<ULONG>{0x300181}));
}

TEST_F(CodecTest, TwoWireConvertersInitialiseAndSwitchTheirOutputs) {
    PCODEC dac = Make(CodecKind4398, 0x9E);
    dac->Initialize();
    dac->SetLinearOutput(1);
    dac->SetLinearOutput(0);
    std::vector<ULONG> words;
    for (const card::BusTransfer& transfer : card->TwoWire().Trace()) {
        EXPECT_EQ(transfer.Target, 0x9Eu);
        words.push_back(transfer.Word);
    }
    EXPECT_EQ(words, (std::vector<ULONG>{0x0800C0, 0x040042, 0x080040, 0x0400D8, 0x0400C0}));
}

TEST_F(CodecTest, Ac97LinkRoutesTheRecordSource) {
    ASSERT_NE(Adapter()->Ac97Codec(0), nullptr);
    card::Ac97Codec* codec = card->Ac97Device(0);
    Adapter()->Ac97Codec(0)->SetNodeValue(10, 0, 1);
    EXPECT_EQ(codec->Register(0x0E) & 0x0040, 0x0040);
    Adapter()->Ac97Codec(0)->SetNodeValue(23, 0, 5);
    EXPECT_EQ(codec->Register(0x0E) & 0x9F1F, 0x0808);
    EXPECT_EQ(codec->Register(0x10) & 0x8808, 0x0808);
    EXPECT_EQ(codec->Register(0x72) & 0x0003, 1);
    Adapter()->Ac97Codec(0)->SetNodeValue(23, 0, 10);
    EXPECT_EQ(codec->Register(0x0E) & 0x9F1F, 0x8000);
    EXPECT_EQ(codec->Register(0x72) & 0x0003, 0);
}

}  // namespace
