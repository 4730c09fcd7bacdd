// The facade over the device library linked into the test and registered
// with COM here, against a card host in the test that scripts the driver's
// replies and logs every request.
#include "fake_card_fixture.h"

#include "AppMode.h"
#include "DeviceParameters.h"
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "SharedStrings.h"
#include "VDeckFunc.h"
#include "files.h"
#include "stub_vdeck.h"

#include "com/classfactory.h"
#include "transport/kstransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Property ids as they stand in KSPROPERTY's Id field. Scripted replies are keyed by them, and the
// recorded requests are matched against them.
constexpr ULONG kPropertyEngine = 33;
constexpr ULONG kPropertyEffectParams = 24;
constexpr ULONG kPropertyPeqBand = 1405;

// One property request as it reached the scripted driver. For a SET the bytes are the payload; for
// a GET they are the buffer as it came in, before a reply is put into it.
struct Sent {
    ULONG id;
    ULONG flags;
    std::vector<BYTE> bytes;
};

// Plays the driver's side of the conversation. A test takes SentCount before a facade call and
// passes it to SentSince afterwards, so it sees just the requests of that call. Replies are
// scripted through Reply, which takes the same lock Driver holds while it looks them up.
class FacadeTest : public FakeCardFixture {
protected:
    void SetUp() override {
        FakeCardFixture::SetUp();
        facade = CDriverInstance2::GetInstance();
    }

    // Answers the identification and scripted GETs by property, every other
    // GET with zeros, and takes every SET unless told to refuse.
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        KSPROPERTY p;
        // A request that holds no property is refused before the recording, so it does not show up
        // in SentCount.
        if (!PropertyOf(r, &p)) {
            return kStatusInvalidParameter;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Recorded before the request is answered, so refused requests count as well, and the
        // bytes are still the caller's own. The tests that count refused SETs depend on this
        // order.
        m_sent.push_back({p.Id, p.Flags, r.output});
        // Identification comes before the two refuse flags, so a test can refuse the ordinary SETs
        // or GETs while the card can still be identified.
        if (AnswerIdentification(p, r)) {
            return 0;
        }
        if (p.Flags == KSPROPERTY_TYPE_SET) {
            return refuseSets ? kStatusInvalidParameter : 0;
        }
        if (refuseGets) {
            return kStatusInvalidParameter;
        }
        auto reply = replies.find(p.Id);
        if (reply == replies.end()) {
            // The size stays as the caller asked and just the content becomes zero, so an
            // unscripted GET succeeds with a record full of zeros.
            r.output.assign(r.output.size(), 0);
            return 0;
        }
        // A scripted reply has to be exactly as long as the buffer asked for. A wrong length fails
        // the request instead of being cut or padded, so a script that no longer fits its record
        // shows up as a failed read.
        if (reply->second.size() != r.output.size()) {
            return kStatusInvalidParameter;
        }
        r.output = reply->second;
        return 0;
    }

    // Returns a copy, so the caller can walk it without holding the lock. The min keeps a start
    // beyond the end from forming an invalid iterator; the result is then empty.
    std::vector<Sent> SentSince(size_t from) {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::vector<Sent>(m_sent.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_sent.size())),
                                 m_sent.end());
    }
    size_t SentCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent.size();
    }
    // A second reply for the same property replaces the first, which is how the table-driven tests
    // change the device's state from row to row.
    void Reply(ULONG id, std::vector<BYTE> bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        replies[id] = std::move(bytes);
    }

    CDriverInstance2* facade = nullptr;
    bool refuseSets = false;
    bool refuseGets = false;
    std::map<ULONG, std::vector<BYTE>> replies;

private:
    std::mutex m_lock;
    std::vector<Sent> m_sent;
};

std::vector<BYTE> Bytes(const void* data, size_t size) {
    auto p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

// Reads four bytes at any alignment, in the machine's own byte order. There is no range check:
// offset + 4 must not exceed the size, so callers check the size first where it can vary.
ULONG Dword(const std::vector<BYTE>& bytes, size_t offset) {
    ULONG v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

TEST_F(FacadeTest, GetAudioTwiceKeepsItsPointersAndListsTheCardOnce) {
    ILxAudio* audio = facade->GetAudio();
    ASSERT_NE(audio, nullptr);
    const void* first[] = {facade->m_pDevice, facade->m_pCategory, facade->m_pInstance, facade->m_pAudio,
                           facade->m_pMisc,   facade->m_pMixer,    facade->m_pXPMixer,  facade->m_pSPDIF};
    // Taken after the first GetAudio, so the later comparison covers the second call alone: it has
    // to return what it already has without listing the devices again.
    int listings = host.DeviceListCount();
    EXPECT_EQ(facade->GetAudio(), audio);
    const void* second[] = {facade->m_pDevice, facade->m_pCategory, facade->m_pInstance, facade->m_pAudio,
                            facade->m_pMisc,   facade->m_pMixer,    facade->m_pXPMixer,  facade->m_pSPDIF};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(first[i], second[i]) << i;
    }
    EXPECT_EQ(host.DeviceListCount(), listings);
    // Windows 7 here: no XP mixer.
    EXPECT_EQ(facade->m_pXPMixer, nullptr);
    EXPECT_NE(facade->m_pMisc, nullptr);
    EXPECT_NE(facade->m_pSPDIF, nullptr);
}

TEST_F(FacadeTest, WithNoCardHostEverythingStaysEmptyAndEveryWrapperFails) {
    win::CardHostSettings nowhere = host.Settings();
    // Pointing the settings at a port file with another name makes the host unreachable while the
    // fixture's own host stays up, so its request log can still be checked at the end.
    nowhere.portFile += ".missing";
    win::UseCardHost(nowhere);
    EXPECT_FALSE(facade->RegisterNotifyWindow(nullptr));
    EXPECT_EQ(facade->GetAudio(), nullptr);
    const void* members[] = {facade->m_pDevice, facade->m_pCategory, facade->m_pInstance, facade->m_pAudio,
                             facade->m_pMisc,   facade->m_pMixer,    facade->m_pXPMixer,  facade->m_pSPDIF};
    for (const void* member : members) {
        EXPECT_EQ(member, nullptr);
    }
    int value = 0;
    DWORD dword = 0;
    float f = 0;
    CString text;
    EXPECT_FALSE(facade->RegisterNotifyWindow(nullptr));
    EXPECT_FALSE(facade->GetSpeakerConfig(&value));
    EXPECT_FALSE(facade->GetSampleRate(&dword));
    EXPECT_FALSE(facade->GetOutputFormat(&value));
    EXPECT_FALSE(facade->GetDriverKeyName(&text));
    EXPECT_FALSE(facade->GetHardwareId(&text));
    EXPECT_FALSE(facade->GetPowerState(&dword));
    EXPECT_FALSE(facade->SetEQ(1.0f, 0));
    EXPECT_FALSE(facade->GetEQ(&f, 0));
    EXPECT_FALSE(facade->SetEQQFreq());
    EXPECT_FALSE(facade->SetDolbyHeadphoneEnable(1));
    // Compared with 0 and not with an earlier count: in this test no property request may have
    // reached the driver at all, not even from GetAudio.
    EXPECT_EQ(SentCount(), 0u);
}

TEST_F(FacadeTest, SetEQQFreqSendsAllTwentyAndSucceedsOnlyWhenAllDid) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    size_t from = SentCount();
    EXPECT_TRUE(facade->SetEQQFreq());
    std::vector<Sent> sent;
    for (const Sent& s : SentSince(from)) {
        // Reads are left out, so a GET the library makes along the way does not disturb the count
        // or the pairing by index below.
        if (s.flags == KSPROPERTY_TYPE_SET) {
            sent.push_back(s);
        }
    }
    // Ten bands with two SETs each. Band b has its Q at index 2b and its frequency at 2b + 1; the
    // first word tells them apart (0 for Q, 1 for frequency), the second is the band and the third
    // the value.
    ASSERT_EQ(sent.size(), 20u);
    const ULONG hertz[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (ULONG band = 0; band < 10; ++band) {
        const Sent& q = sent[2 * band];
        const Sent& frequency = sent[2 * band + 1];
        EXPECT_EQ(q.id, kPropertyPeqBand);
        EXPECT_EQ(Dword(q.bytes, 0), 0u);
        EXPECT_EQ(Dword(q.bytes, 4), band);
        EXPECT_EQ(Dword(q.bytes, 8), 94623498u);
        EXPECT_EQ(Dword(frequency.bytes, 0), 1u);
        EXPECT_EQ(Dword(frequency.bytes, 4), band);
        // Frequencies go out as hertz times 4096: band 5 is 1000 Hz and sends 4096000.
        EXPECT_EQ(Dword(frequency.bytes, 8), hertz[band] * 4096);
    }

    // With each SET refused the call must report failure but still try the remaining ones.
    // Stopping at the first refusal would leave 1 request here instead of 20.
    refuseSets = true;
    from = SentCount();
    EXPECT_FALSE(facade->SetEQQFreq());
    size_t refused = 0;
    for (const Sent& s : SentSince(from)) {
        refused += s.flags == KSPROPERTY_TYPE_SET ? 1 : 0;
    }
    EXPECT_EQ(refused, 20u);
}

TEST_F(FacadeTest, ValuesWithNoDspWordSendNothing) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    size_t from = SentCount();
    EXPECT_FALSE(facade->SetCompressorAttack(0));
    EXPECT_FALSE(facade->SetDynamicBoostRelease(0));
    EXPECT_FALSE(facade->SetCompressorRatio(0));
    EXPECT_FALSE(facade->SetDynamicBoostRatio(-1.0f));
    EXPECT_FALSE(facade->SetEQ(32.0f, 0));
    EXPECT_FALSE(facade->SetCompressorSoftKnee(60));
    // The count takes in GETs too, so a value has to be rejected before the device is even read.
    EXPECT_EQ(SentCount(), from);
}

TEST_F(FacadeTest, ReadsTheLibraryCannotTurnIntoUnitsReportFailure) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    // Every field of the compressor and boost records reads as 0.
    int ms = 77;
    EXPECT_FALSE(facade->GetCompressorAttack(&ms));
    EXPECT_FALSE(facade->GetDynamicBoostRelease(&ms));
    EXPECT_FALSE(facade->GetCompressorSoftKnee(&ms));
    // The caller's variable keeps its old value when the conversion fails; 77 would be overwritten
    // by a getter that stored first and checked afterwards.
    EXPECT_EQ(ms, 77);
}

TEST_F(FacadeTest, DiffusionIsReportedWhole) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    std::vector<BYTE> reverb(56, 0);
    // A fraction close to the next whole number tells cutting from rounding: 62.9 has to come back
    // as 62, where rounding would give 63. The value sits at offset 44 of the 56-byte record.
    const float diffusion = 62.9f;
    std::memcpy(reverb.data() + 44, &diffusion, 4);
    Reply(kPropertyEffectParams, reverb);
    int value = 0;
    ASSERT_TRUE(facade->GetReverbDiffusion(&value));
    EXPECT_EQ(value, 62);
}

TEST_F(FacadeTest, TheEngineSettingGoesOutAndItsTenLevelsComeBack) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    int levels[10];
    for (int i = 0; i < 10; ++i) {
        // Ten different values from -327680 to 262144, so a swapped level or a lost sign is
        // noticed. The reply is 40 bytes long and answers only a GET of that size.
        levels[i] = (i - 5) * 65536;
    }
    Reply(kPropertyEngine, Bytes(levels, sizeof(levels)));
    size_t from = SentCount();
    ASSERT_TRUE(facade->SetMiscSetting(1));
    // Without this flag the loop would pass even if no SET of the property had been sent.
    bool written = false;
    for (const Sent& s : SentSince(from)) {
        if (s.id == kPropertyEngine && s.flags == KSPROPERTY_TYPE_SET) {
            EXPECT_EQ(Dword(s.bytes, 0), 1u);
            written = true;
        }
    }
    EXPECT_TRUE(written);
    int got[10] = {};
    ASSERT_TRUE(facade->GetMiscSettings(got));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i], levels[i]) << i;
    }
}

TEST_F(FacadeTest, TheMicrophoneEffectIsNotAskedOnThisBoard) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    theApp.CheckBoardModel();
    size_t from = SentCount();
    int enable = 5;
    EXPECT_FALSE(facade->GetMicEffectEnable(&enable));
    // Unlike the failed unit conversions, this getter does write its result: the 5 becomes 0
    // although the call returns FALSE.
    EXPECT_EQ(enable, 0);
    EXPECT_EQ(SentCount(), from);
}

// A top-level window of this thread and whether the Dolby Headphone message
// reached it before a marker posted after the call.
class BroadcastWindow {
public:
    // It has to be a real top-level window. Windows does not deliver broadcasts to message-only
    // windows, so the HWND_MESSAGE parent used elsewhere in these tests would hear nothing.
    BroadcastWindow() {
        m_hWnd =
            CreateWindowExW(0, L"STATIC", L"dh listener", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    }
    ~BroadcastWindow() { DestroyWindow(m_hWnd); }

    // The Dolby Headphone values that arrived before the marker.
    std::vector<WPARAM> Drain() {
        // Posted messages of one window come out in the order they went in, so whatever was posted
        // before this call is seen ahead of the marker. That lets a test prove that nothing came
        // without waiting for a timeout. Messages that are sent instead of posted go to the window
        // procedure and are not collected.
        PostMessageW(m_hWnd, kMarker, 0, 0);
        std::vector<WPARAM> got;
        DWORD deadline = GetTickCount() + 10000;
        for (;;) {
            MSG msg;
            while (PeekMessageW(&msg, m_hWnd, 0, 0, PM_REMOVE)) {
                if (msg.message == kMarker) {
                    return got;
                }
                if (msg.message == WM_QUORVEL_USB_DH) {
                    got.push_back(msg.wParam);
                }
            }
            // The signed difference stays right when the tick count wraps: with a deadline of 5
            // and a current tick of 0xFFFFFFFB, 10 ms are left. Past the deadline it turns
            // negative and ends the loop.
            LONG left = static_cast<LONG>(deadline - GetTickCount());
            if (left <= 0) {
                ADD_FAILURE() << "the marker did not arrive";
                return got;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_POSTMESSAGE);
        }
    }

private:
    static const UINT kMarker = WM_APP + 7;
    HWND m_hWnd;
};

TEST_F(FacadeTest, DolbyHeadphoneIsBroadcastOnlyWhenTheDeviceTookIt) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    BroadcastWindow window;
    ASSERT_TRUE(facade->SetDolbyHeadphoneEnable(1));
    EXPECT_EQ(window.Drain(), std::vector<WPARAM>{1});
    refuseSets = true;
    EXPECT_FALSE(facade->SetDolbyHeadphoneEnable(0));
    // The first Drain removed its messages, so anything found here could come only from the
    // refused call.
    EXPECT_TRUE(window.Drain().empty());
}

// ---------------------------------------------------------------- parameter files

// A parameter file written item by item, as another version of the panel
// would have written it.
class ParamsFile {
public:
    // Each of these appends to bytes and returns the object, so a file can be written as one chain
    // in the order of its items.
    ParamsFile& Int(int v) { return Raw(&v, 4); }
    ParamsFile& Ints(int v, int count) {
        for (int i = 0; i < count; ++i) {
            Int(v);
        }
        return *this;
    }
    ParamsFile& Float(float v) { return Raw(&v, 4); }
    // Three marker bytes and a length byte of 0. The size is given explicitly because the literal
    // contains a zero byte and a string function would stop there.
    ParamsFile& EmptyString() { return Raw("\xFF\xFE\xFF\x00", 4); }
    ParamsFile& Raw(const void* p, size_t n) {
        auto b = static_cast<const BYTE*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    // The items every version has up to the equalizer mode.
    ParamsFile& Head(int version) {
        Int(version).EmptyString().Int(7).Int(0).Int(1);  // speakers, S/PDIF, virtual speaker
        // Three floats for the head position and three coordinates for each of eight speakers.
        // With the 20 bytes before them and the five ints after them the head is 20 + 108 + 20 =
        // 148 bytes long.
        for (int i = 0; i < 3 + 24; ++i) {
            Float(0.25f);
        }
        return Int(1).Int(5).Int(2).Int(1).Int(3);  // room, environment, size, EQ enable and mode
    }
    std::vector<BYTE> bytes;
};

// A version-10 file: karaoke on, Dolby Headphone on in room 2, Neo:PC mode 2,
// Pro Logic IIx on, DVS mode 4, flex bass on, and no bands.
ParamsFile Version10File() {
    ParamsFile v10;
    // After the head come karaoke, four reserved ints, then Dolby Headphone's enable and room.
    // Version 10 has neither bands before karaoke nor a microphone group after it.
    v10.Head(10).Int(1).Ints(0, 4).Int(1).Int(2);
    v10.Int(1).Int(2).Float(0.5f).Int(3);
    v10.Int(1).Int(2).Int(4).Int(5).Int(6).Int(1).Int(4);
    // Flex bass, nine reserved ints as two groups (one and eight), and the last nine reserved ints
    // set to 3 so that a load which slips by an item is noticed.
    v10.Int(1).Int(0).Ints(0, 8).Ints(3, 9);
    return v10;
}

TEST(DeviceParametersTest, AStoreIsVersion15With408BytesAndTheReservedOrder) {
    CDeviceParameters params;
    for (int i = 0; i < 9; ++i) {
        // Each item gets a value of its own, which makes its place in the file visible.
        params.m_nReservedR[i] = 1001 + i;
    }
    for (int i = 0; i < 8; ++i) {
        params.m_nChannelLevels[i] = -i;
    }
    params.m_nDVSMode = 6;
    params.m_nDolbyHeadphoneRoom = 2;  // in range: the load keeps it
    params.m_fNeoPCCenterGain = 0.75f;
    std::vector<BYTE> bytes = StoreSnapshot(params);
    ASSERT_EQ(bytes.size(), 408u);
    EXPECT_EQ(Dword(bytes, 0), 15u);
    EXPECT_EQ(Dword(bytes, 4), 0x00FFFEFFu);  // FF FE FF 00: the empty string
    EXPECT_EQ(Dword(bytes, 404), 0x00FFFEFFu);
    // The fifth item (1005) is stored after the seventh, so it lies at 364 + 4 * 6 = 388. Load and
    // store must share this order; the m_nReservedR[4] check below fails if only one of them
    // changes.
    const ULONG fileOrder[9] = {1001, 1002, 1003, 1004, 1006, 1007, 1005, 1008, 1009};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(Dword(bytes, 364 + 4 * i), fileOrder[i]) << i;
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<int>(Dword(bytes, 332 + 4 * i)), -i) << i;
    }

    CDeviceParameters back;
    ASSERT_TRUE(LoadSnapshot(bytes, &back));
    // Storing the loaded snapshot again compares every stored item at once, including those this
    // test does not name.
    EXPECT_EQ(StoreSnapshot(back), bytes);
    EXPECT_EQ(back.m_nReservedR[4], 1005);
    EXPECT_EQ(back.m_nDVSMode, 6);
}

TEST(DeviceParametersTest, OlderVersionsLeaveTheirMissingItemsAtZero) {
    // Version 14: bands, no microphone group; the item after the four
    // reserved ints is the Dolby Headphone enable.
    ParamsFile v14;
    // The bands are 9 and karaoke is 1, so a load that expected the microphone group here would
    // take the following ints for it and shift everything after.
    v14.Head(14).Ints(9, 10).Int(1).Ints(0, 4).Int(1).Int(2);  // bands, karaoke, reserved, DH on, room 2
    v14.Int(1).Int(1).Int(1).Int(2).Float(0.5f).Int(3);        // kernel headphone, Neo:PC
    v14.Int(1).Int(2).Int(4).Int(5).Int(6).Int(1).Int(4);      // Pro Logic IIx, DVS
    v14.Int(1).Int(1).Int(1).Int(0).Ints(0, 8).Ints(-6, 8).Ints(0, 9).Int(0).EmptyString();
    CDeviceParameters p14;
    ASSERT_TRUE(LoadSnapshot(v14.bytes, &p14));
    EXPECT_EQ(p14.m_nEQBands[9], 9);
    EXPECT_EQ(p14.m_nMicEffectEnable, 0);
    EXPECT_EQ(p14.m_nMagicVoiceType, 0);
    EXPECT_EQ(p14.m_nDolbyHeadphoneEnable, 1);
    EXPECT_EQ(p14.m_nDolbyHeadphoneRoom, 2);
    EXPECT_EQ(p14.m_nPLIIxPanorama, 6);
    EXPECT_EQ(p14.m_nChannelLevels[7], -6);

    // Version 10: no bands, microphone group, kernel-library items, channel
    // levels or last two reserved items.
    const ParamsFile v10 = Version10File();
    // Checks the hand-written layout itself. A version-15 store with empty strings has 408 bytes;
    // version 10 lacks 40 for bands, 16 for the microphone group, 16 for the kernel-library items,
    // 32 for channel levels and 8 for the last two items, which leaves 296.
    ASSERT_EQ(v10.bytes.size(), 296u);
    CDeviceParameters p10;
    ASSERT_TRUE(LoadSnapshot(v10.bytes, &p10));
    for (int band : p10.m_nEQBands) {
        EXPECT_EQ(band, 0);
    }
    for (int level : p10.m_nChannelLevels) {
        EXPECT_EQ(level, 0);
    }
    EXPECT_EQ(p10.m_nKernLibHeadphoneEnable, 0);
    EXPECT_EQ(p10.m_nKernLibVirtualSpeakerEnable, 0);
    EXPECT_EQ(p10.m_nNeoPCDimension, 3);
    EXPECT_EQ(p10.m_nFlexBassEnable, 1);
    // The last item of the file: it holds 3 only if each item before it was read with the right
    // length.
    EXPECT_EQ(p10.m_nReservedR[8], 3);
}

// The range check belongs to the load, not the store. Each row stores a value unchanged and states
// what a load makes of it: DVS mode 7 comes back as 5, while 4 is in range and stays. The
// replacement differs by item and is not a clamp to the nearest bound.
TEST(DeviceParametersTest, CheckedItemsOutOfRangeAreReplaced) {
    struct Case {
        const char* what;
        size_t offset;  // in a version-15 store
        int stored;
        int CDeviceParameters::*member;
        int loaded;
    } cases[] = {
        {"DVS mode 7", 280, 7, &CDeviceParameters::m_nDVSMode, 5},
        {"DVS mode -1", 280, -1, &CDeviceParameters::m_nDVSMode, 5},
        {"DVS mode 4", 280, 4, &CDeviceParameters::m_nDVSMode, 4},
        {"Dolby Headphone room 0", 228, 0, &CDeviceParameters::m_nDolbyHeadphoneRoom, 3},
        {"Dolby Headphone room 1", 228, 1, &CDeviceParameters::m_nDolbyHeadphoneRoom, 1},
        {"environment size -4", 136, -4, &CDeviceParameters::m_nEnvironmentSize, 1},
        {"kernel headphone mode 3", 236, 3, &CDeviceParameters::m_nKernLibHeadphoneMode, 0},
        {"kernel virtual speaker mode -1", 288, -1, &CDeviceParameters::m_nKernLibVirtualSpeakerMode, 0},
    };
    for (const Case& c : cases) {
        CDeviceParameters params;
        params.*c.member = c.stored;
        std::vector<BYTE> bytes = StoreSnapshot(params);
        // Confirms that the offset really is that member's and that the store did not correct the
        // value; otherwise the load check would prove nothing.
        ASSERT_EQ(static_cast<int>(Dword(bytes, c.offset)), c.stored) << c.what;
        CDeviceParameters back;
        ASSERT_TRUE(LoadSnapshot(bytes, &back)) << c.what;
        EXPECT_EQ(back.*c.member, c.loaded) << c.what;
    }
}

// The generator of the program's mode files writes, for its test table,
// the bytes a store of the same snapshot writes.
TEST(DeviceParametersTest, TheModeFileGeneratorWritesWhatAStoreWrites) {
    CDeviceParameters first, second;
    // Values common to both snapshots. The lines after this loop set what differs and overwrite
    // some of these, such as element 0 of the X and Z positions, so they have to come later.
    for (CDeviceParameters* p : {&first, &second}) {
        p->m_fHeadX = 0.125f;
        p->m_fHeadY = -0.25f;
        p->m_fHeadZ = 0.5f;
        const float x[8] = {0, 0.6f, 0.01f, 0.11f, 0.21f, 0.31f, 0.41f, 0.51f};
        const float y[8] = {0.05f, 0.04f, 0.02f, 0.12f, 0.22f, 0.32f, 0.42f, 0.52f};
        const float z[8] = {0, 0.3f, 0.03f, 0.13f, 0.23f, 0.33f, 0.43f, -0.53f};
        for (int i = 0; i < 8; ++i) {
            p->m_fSpeakerX[i] = x[i];
            p->m_fSpeakerY[i] = y[i];
            p->m_fSpeakerZ[i] = z[i];
            // Fills bands 1 to 8 with 2 to 9. Bands 0 and 9 are set for each snapshot on its own
            // below; in the second they complete the row from 1 to 10.
            p->m_nEQBands[i + 1] = i + 2;
            p->m_nReserved3[i] = 41 + i;
            p->m_nChannelLevels[i] = -1 - i;
        }
        for (int i = 0; i < 4; ++i) {
            p->m_nReserved1[i] = 21 + i;
        }
        for (int i = 0; i < 9; ++i) {
            p->m_nReservedR[i] = 1001 + i;
        }
        p->m_nReserved2 = 31;
        p->m_nReserved4 = 51;
    }
    first.m_nSpeakerConfig = 1;
    first.m_nSpdifOutputFormat = 16;
    first.m_nVirtualSpeakerEnable = 1;
    first.m_fSpeakerX[0] = -0.7f;
    first.m_fSpeakerZ[0] = 0.7f;
    first.m_nRoomEffectEnable = 1;
    first.m_nEnvironment = 17;
    first.m_nEnvironmentSize = 2;
    first.m_nEQEnable = 1;
    first.m_nEQMode = 12;
    first.m_nEQBands[0] = -65536;
    first.m_nEQBands[9] = 655360;
    first.m_nKaraokeEnable = 1;
    first.m_nMicEffectEnable = 1;
    first.m_nMicEchoLevel = 1;
    first.m_nMicEffectGain = -12;
    first.m_nMagicVoiceType = 4;
    first.m_nDolbyHeadphoneEnable = 1;
    first.m_nDolbyHeadphoneRoom = 2;
    first.m_nKernLibHeadphoneEnable = 1;
    first.m_nKernLibHeadphoneMode = 2;
    first.m_nNeoPCMode = 2;
    first.m_fNeoPCCenterGain = 0.42857143f;
    first.m_nNeoPCDimension = 6;
    first.m_nPLIIxEnable = 1;
    first.m_nPLIIxMode = 3;
    first.m_nPLIIxDimension = 7;
    first.m_nPLIIxCenterWidth = 14;
    first.m_nPLIIxPanorama = 1;
    first.m_nDVSEnable = 1;
    first.m_nDVSMode = 4;
    first.m_nKernLibVirtualSpeakerEnable = 1;
    first.m_nKernLibVirtualSpeakerMode = 2;
    first.m_nFlexBassEnable = 1;

    // The first snapshot leaves both strings empty; this one fills both, so the two files also
    // cover the string items.
    second.m_strReserved1 = L"Mode";
    second.m_nSpeakerConfig = 7;
    second.m_nSpdifOutputFormat = 256;
    second.m_fSpeakerX[0] = 0.1f;
    second.m_fSpeakerZ[0] = 0.2f;
    second.m_nEnvironment = 3;
    second.m_nEQMode = 4;
    second.m_nEQBands[0] = 1;
    second.m_nEQBands[9] = 10;
    second.m_nMicEffectGain = 12;
    second.m_nDolbyHeadphoneRoom = 3;
    second.m_nKernLibHeadphoneMode = 1;
    second.m_nNeoPCEnable = 1;
    second.m_nNeoPCMode = 1;
    second.m_fNeoPCCenterGain = 0.5f;
    second.m_nPLIIxMode = 2;
    second.m_nPLIIxDimension = 1;
    second.m_nPLIIxCenterWidth = 2;
    second.m_nDVSMode = 6;
    second.m_nKernLibVirtualSpeakerMode = 1;
    second.m_nChannelLevels[7] = 0;
    second.m_strReserved2 = L"\u00DCn\u00EFcode";

    std::vector<BYTE> generated = ReadBytes(L"appmode\\first.dat");
    ASSERT_EQ(generated.size(), 408u);
    EXPECT_EQ(StoreSnapshot(first), generated);
    generated = ReadBytes(L"appmode\\second.dat");
    // Characters take two bytes each: "Mode" adds 8 and the seven characters of the last string
    // add 14, so 408 + 22 = 430. A change to the layout needs the mode files generated anew.
    ASSERT_EQ(generated.size(), 430u);
    EXPECT_EQ(StoreSnapshot(second), generated);
    CDeviceParameters back;
    ASSERT_TRUE(LoadSnapshot(generated, &back));
    EXPECT_STREQ(back.m_strReserved2.GetString(), L"\u00DCn\u00EFcode");
}

// A load applies the file group by group in its fixed order, each group's
// properties once, whatever the earlier ones answered; a version-10 file,
// which has no bands, sends ten zero bands.
TEST_F(FacadeTest, ALoadAppliesTheGroupsInOrderAndAVersion10FileSendsTenZeroBands) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    const std::wstring path = TempPath(L"facade_v10.dat");
    ASSERT_TRUE(WriteBytes(path, Version10File().bytes));
    const size_t from = SentCount();
    ASSERT_TRUE(facade->LoadParamsFile(path.c_str()));
    // The group each property's SET belongs to, in the order of the load:
    // virtual speaker and positions, room, equalizer, microphone effect and
    // karaoke, Dolby Headphone, kernel headphone, Neo:PC, Pro Logic IIx,
    // DVS, kernel virtual speaker, flex bass. The named values (106) the
    // library keeps beside each set belong to none.
    const std::map<ULONG, int> groups = {{10, 1}, {35, 1}, {5, 2},  {9, 3},  {24, 4},  {16, 4}, {30, 5},
                                         {62, 6}, {38, 7}, {29, 8}, {31, 9}, {63, 10}, {36, 11}};
    std::vector<int> order;
    // No band level here is expected to be 0xFFFFFFFF, so a band that was never sent keeps it and
    // the comparison with ten zeros fails.
    std::vector<ULONG> bands(10, 0xFFFFFFFF);
    for (const Sent& sent : SentSince(from)) {
        if (sent.flags != KSPROPERTY_TYPE_SET || sent.id == 106) {
            continue;
        }
        const auto group = groups.find(sent.id);
        // A SET of a property missing from the map stops the test, so a new property in the load
        // has to be given its group here.
        ASSERT_NE(group, groups.end()) << "a set of " << sent.id;
        // Neighbouring SETs of one group count as one entry, but a group that is visited again
        // later is entered again. Properties 10, 35, 5, 10 would give 1, 2, 1 and fail the
        // comparison.
        if (order.empty() || order.back() != group->second) {
            order.push_back(group->second);
        }
        // The first word is taken as the band and the second as its level. A SET of this property
        // that is too short or has a first word of 10 or more says nothing about a band.
        if (sent.id == 9 && sent.bytes.size() >= 8 && Dword(sent.bytes, 0) < 10) {
            bands[Dword(sent.bytes, 0)] = Dword(sent.bytes, 4);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(bands, std::vector<ULONG>(10, 0));
}

TEST_F(FacadeTest, CutDamagedAndForeignFilesApplyNothing) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    CDeviceParameters params;
    params.m_nRoomEffectEnable = 1;
    std::vector<BYTE> whole = StoreSnapshot(params);
    std::wstring path = TempPath(L"facade_params.dat");
    ASSERT_TRUE(WriteBytes(path, whole));
    size_t from = SentCount();
    ASSERT_TRUE(facade->LoadParamsFile(path.c_str()));
    // The undamaged file does send requests, which gives the zero counts below their meaning: the
    // damage is what stops them.
    ASSERT_GT(SentCount(), from);

    // Ends exactly between two items, so no item is half there; the load has to notice that the
    // following ones are missing.
    std::vector<BYTE> cut(whole.begin(), whole.begin() + 300);
    std::vector<BYTE> damaged = whole;
    // Bytes 0 to 3 are the version and 4 to 6 the string's marker, so byte 7 is its length. 200
    // characters need 400 bytes, just what is left of the 408, so the string itself would fit and
    // nothing would remain for the items after it.
    damaged[7] = 0xC8;  // the first string claims 200 characters
    // Longer than a real file on purpose, so that it cannot be turned down merely for being short.
    std::string text(600, 'x');
    std::vector<BYTE> foreign(text.begin(), text.end());
    std::vector<BYTE> longer = whole;
    // Every item of this file can be read and only the surplus byte is wrong. The end of the file
    // must therefore be checked before the first group is applied.
    longer.push_back(0);
    const std::pair<const char*, std::vector<BYTE>> files[] = {
        {"cut", cut}, {"damaged string length", damaged}, {"text", foreign}, {"one byte more", longer}};
    for (const auto& file : files) {
        ASSERT_TRUE(WriteBytes(path, file.second));
        from = SentCount();
        EXPECT_FALSE(facade->LoadParamsFile(path.c_str())) << file.first;
        EXPECT_EQ(SentCount(), from) << file.first;
    }
    EXPECT_FALSE(facade->LoadParamsFile(TempPath(L"facade_no_such_file.dat").c_str()));
}

TEST_F(FacadeTest, ASaveThatCannotReadTheDeviceLeavesTheOldFile) {
    std::wstring path = TempPath(L"facade_saved.dat");
    const std::vector<BYTE> old = {1, 2, 3, 4, 5};
    ASSERT_TRUE(WriteBytes(path, old));
    // No hub: nothing read, nothing written.
    EXPECT_FALSE(facade->SaveParamsFile(path.c_str()));
    EXPECT_EQ(ReadBytes(path), old);

    ASSERT_NE(facade->GetAudio(), nullptr);
    refuseGets = true;
    EXPECT_FALSE(facade->SaveParamsFile(path.c_str()));
    EXPECT_EQ(ReadBytes(path), old);
    // The name with .new beside the target must not stay behind, neither after this refused save
    // nor after the successful one below.
    EXPECT_EQ(GetFileAttributesW((path + L".new").c_str()), INVALID_FILE_ATTRIBUTES);

    refuseGets = false;
    ASSERT_TRUE(facade->SaveParamsFile(path.c_str()));
    EXPECT_EQ(ReadBytes(path).size(), 408u);
    EXPECT_EQ(GetFileAttributesW((path + L".new").c_str()), INVALID_FILE_ATTRIBUTES);

    std::wstring nowhere = TempPath(L"facade_no_such_folder\\params.dat");
    EXPECT_FALSE(facade->SaveParamsFile(nowhere.c_str()));
    // The missing folder is not created for the caller; the save just fails.
    EXPECT_EQ(GetFileAttributesW(nowhere.c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------- DSP function rules

// Which DSP functions the analog output allows, by output type (the speaker
// configuration), the endpoint's channel code and the S/PDIF encoder.
TEST_F(FacadeTest, TheAnalogOutputDecidesTheAllowedFunctions) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    ASSERT_NE(CVDeckFunc::EnsureLoaded(), nullptr);
    StubEndpoint speakers{};
    speakers.flow = 1;
    speakers.type = VDECK_TYPE_SPEAKERS;
    std::strcpy(speakers.name, "Speakers");
    StubExport<PFN_StubSetEndpoints>("StubSetEndpoints")(&speakers, 1, -1, 0);
    auto setChannel = StubExport<PFN_StubSetSpeakerChannel>("StubSetSpeakerChannel");
    ASSERT_NE(setChannel, nullptr);
    // Expected flags are in the order of getAnalogOutput's arguments. With configuration 1 and
    // channel 2, DVS alone is off; channel 6 also takes away Pro Logic IIx and Neo:PC, and an
    // S/PDIF value of 16 takes away Dolby Headphone. With configuration 4 an unreadable channel
    // allows the two functions that channel 2 forbids.
    struct Case {
        ULONG config;
        int channel;  // -1: the endpoint's channel cannot be read
        BYTE spdif;
        int vs, pl2x, neo, dh, dvs;
    } cases[] = {
        {1, 2, 0, 1, 1, 1, 1, 0},  {1, 6, 0, 1, 0, 0, 1, 0}, {1, -1, 0, 1, 1, 1, 1, 0},
        {1, 2, 16, 1, 1, 1, 0, 0}, {4, 2, 0, 1, 0, 0, 0, 1}, {0x140004, 8, 0, 1, 0, 0, 0, 1},
        {4, -1, 0, 1, 1, 1, 0, 1}, {5, 4, 0, 1, 0, 0, 0, 0}, {3, 2, 32, 1, 1, 1, 0, 0},
        {6, 2, 0, 1, 1, 1, 0, 0},  {7, 6, 0, 1, 1, 0, 0, 0}, {7, 4, 0, 1, 1, 0, 0, 0},
        {7, 8, 0, 1, 0, 0, 0, 0},  {2, 8, 0, 1, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        // Both replies are 12 bytes because Driver refuses a reply of another size. The
        // configuration is the second word of property 4; the S/PDIF format is the first byte of
        // property 2.
        std::vector<BYTE> speaker(12, 0);
        std::memcpy(speaker.data() + 4, &c.config, 4);
        Reply(4, speaker);
        std::vector<BYTE> spdif(12, 0);
        spdif[0] = c.spdif;
        Reply(2, spdif);
        setChannel(c.channel);
        // Starts at -1, which no row expects, so a flag the call leaves unwritten is caught.
        int f[5] = {-1, -1, -1, -1, -1};
        ASSERT_TRUE(CDspFuncSupport::getAnalogOutput(&f[0], &f[1], &f[2], &f[3], &f[4]));
        const int expected[5] = {c.vs, c.pl2x, c.neo, c.dh, c.dvs};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(f[i], expected[i]) << "configuration " << c.config << ", channel " << c.channel << ", S/PDIF "
                                         << int(c.spdif) << ", flag " << i;
        }
    }
}

TEST_F(FacadeTest, EncoderStateIsPostedOnlyWhenTheFormatWasRead) {
    ASSERT_NE(facade->GetAudio(), nullptr);
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    const std::pair<BYTE, WPARAM> formats[] = {{16, 1}, {32, 1}, {0, 0}, {2, 0}};
    for (const auto& format : formats) {
        std::vector<BYTE> spdif(12, 0);
        spdif[0] = format.first;
        Reply(2, spdif);
        NotifySpdifEncoderState(window);
        MSG msg;
        // No waiting is needed: the message has to be in this thread's queue when the call
        // returns. It is removed, so the next format cannot be checked against an old message.
        ASSERT_TRUE(PeekMessageW(&msg, window, WM_SPDIF_ENCODER_STATE, WM_SPDIF_ENCODER_STATE, PM_REMOVE))
            << int(format.first);
        EXPECT_EQ(msg.wParam, format.second) << int(format.first);
    }
    // A failed read must post nothing at all. Posting 0 would tell the window that the encoder is
    // off, which is not known.
    refuseGets = true;
    NotifySpdifEncoderState(window);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, window, WM_SPDIF_ENCODER_STATE, WM_SPDIF_ENCODER_STATE, PM_REMOVE));
    DestroyWindow(window);
}

TEST(DspFuncSupportTest, HardwareIdsSplitIntoVendorDeviceAndSubsystem) {
    // The prefix may be PCI's or USB's and in either case; the parts come back in capitals. A
    // missing subsystem leaves its string empty and still counts as found, while an id with
    // neither form gives FALSE and three empty strings.
    struct Case {
        const wchar_t* id;
        const wchar_t* vendor;
        const wchar_t* device;
        const wchar_t* subsystem;
        BOOL found;
    } cases[] = {
        {L"PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00", L"1B00", L"7319", L"A1015E27", TRUE},
        {L"usb\\vid_4b6e&pid_0012", L"4B6E", L"0012", L"", TRUE},
        {L"ROOT\\MEDIA", L"", L"", L"", FALSE},
    };
    for (const Case& c : cases) {
        CString vendor, device, subsystem;
        EXPECT_EQ(SplitHardwareId(c.id, &vendor, &device, &subsystem), c.found);
        EXPECT_STREQ(vendor.GetString(), c.vendor);
        EXPECT_STREQ(device.GetString(), c.device);
        EXPECT_STREQ(subsystem.GetString(), c.subsystem);
    }
    CString name;
    const std::pair<int, const wchar_t*> names[] = {{2, L"2 CH"},   {4, L"4 CH"},     {6, L"5.1 CH"},
                                                    {8, L"7.1 CH"}, {9, L"SPDIF IN"}, {5, L""}};
    for (const auto& n : names) {
        // The same string is used for each name, so the last row also shows that an unknown count
        // clears it: 5 follows 9 and must not leave "SPDIF IN" standing.
        CDspFuncSupport::getChannelName(&name, n.first);
        EXPECT_STREQ(name.GetString(), n.second);
    }
}

// The modes' names, and the current mode as the settings INI keeps it: a
// missing key is no mode.
TEST(AppModes, NamesAndTheStoredMode) {
    const std::pair<int, const wchar_t*> names[] = {{0, L"MOVIE"}, {1, L"MUSIC"}, {2, L"GAME"},
                                                    {3, L"Hi-Fi"}, {-1, L""},     {4, L""}};
    for (const auto& n : names) {
        EXPECT_STREQ(GetAppModeName(n.first).GetString(), n.second) << n.first;
    }
    theApp.m_strIniPath = TempPath(L"facade_appmode.ini").c_str();
    // A file left over from an earlier run would hold the key and spoil the missing-key check that
    // follows.
    DeleteFileW(theApp.m_strIniPath);
    int mode = 7;
    EXPECT_FALSE(ReadAppModeSetting(&mode));
    EXPECT_EQ(mode, 7);
    // A stored -1 differs from a missing key: the read succeeds and returns -1, whereas without
    // the key it fails and leaves the variable alone.
    for (const int written : {2, -1}) {
        WriteAppModeSetting(written);
        EXPECT_TRUE(ReadAppModeSetting(&mode));
        EXPECT_EQ(mode, written);
    }
    wchar_t value[16] = {};
    // Reads the file past the facade's own functions, so the section, the key and the decimal text
    // are fixed too. The value is the last one written by the loop.
    GetPrivateProfileStringW(L"CUSTOMER", L"APP_MODE", L"", value, 16, theApp.m_strIniPath);
    EXPECT_STREQ(value, L"-1");
    DeleteFileW(theApp.m_strIniPath);
}

}  // namespace
