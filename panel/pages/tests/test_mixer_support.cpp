// The mixer model's rules by table (balance, labels, shown sources) and its
// Vista side against the stand-in endpoint library, scripted with the
// card's recording endpoints, over a card host in the test.
#include "fake_card_fixture.h"

#include "DspFuncSupport.h"
#include "LxLog.h"
#include "MixerSupport.h"
#include "VDeckFunc.h"
#include "stub_vdeck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Balance runs from 0 to 100 with 50 in the centre: the louder channel carries the volume and the
// other is scaled down. At balance 25 the right channel is 65535 * 25 / 50 = 32767.5, cut to
// 32767. Going back, 32767 * 50 / 65535 is just under 25, so that direction has to round to give
// 25 again.
TEST(MixerRules, VolumeAndBalanceBothWays) {
    const struct {
        int volume, balance;
        DWORD left, right;
    } toChannels[] = {{65535, 25, 65535, 32767},
                      {65535, 75, 32767, 65535},
                      {65535, 50, 65535, 65535},
                      {1000, 0, 1000, 0},
                      {1000, 100, 0, 1000}};
    for (const auto& c : toChannels) {
        // Both start at a value no row expects, so a channel expected to be 0 passes only if the
        // function really wrote it.
        DWORD left = 1, right = 1;
        MixerBalanceToChannels(c.volume, c.balance, &left, &right);
        EXPECT_EQ(left, c.left) << c.volume << "/" << c.balance;
        EXPECT_EQ(right, c.right) << c.volume << "/" << c.balance;
    }
    const struct {
        DWORD left, right;
        int volume, balance;
    } toBalance[] = {
        {65535, 32767, 65535, 25}, {32767, 65535, 65535, 75}, {0, 0, 0, 50}, {1000, 0, 1000, 0}, {0, 1000, 1000, 100}};
    for (const auto& c : toBalance) {
        int volume = -2, balance = -2;
        // With both channels at 0 there is no ratio to derive a balance from; the table expects
        // the centre, 50, with volume 0.
        MixerChannelsToBalance(c.left, c.right, &volume, &balance);
        EXPECT_EQ(volume, c.volume) << c.left << "/" << c.right;
        EXPECT_EQ(balance, c.balance) << c.left << "/" << c.right;
    }
}

// Name matching depends on case: "Stereo Mix" becomes "Mix", while "stereo mix" keeps its own
// text. An analog source with an unmatched name shows that name cut to 12 characters, as "front
// mic in" does. Hiding depends on type and name together: "Phone" is hidden as an analog line but
// shown as a telephone line.
TEST(MixerRules, SourcesShownAndLabelled) {
    const struct {
        DWORD type;
        const wchar_t* name;
        bool shown;
        const wchar_t* playback;
        const wchar_t* record;
    } cases[] = {
        {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, L"Stereo Mix", true, L"-", L"Mix"},
        {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, L"stereo mix", true, L"-", L"stereo mix"},
        {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, L"Phone", false, L"-", L"Phone"},
        {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, L"Aux", true, L"-", L"Aux"},
        {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, L"AL", false, L"-", L"AL"},
        {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, L"front mic in long name", true, L"-", L"front mic in"},
        {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"Front Mic", true, L"MIC", L"Front Mic"},
        {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"front mic", true, L"MIC", L"MIC"},
        {MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED, L"SPDIF IN", true, L"SPDIF IN", L"SPDIF In"},
        {MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED, L"Telephone", true, L"Telephone", L"Telep"},
        {MIXERLINE_COMPONENTTYPE_SRC_DIGITAL, L"Digital", true, L"-", L"SPDIF In"},
        {MIXERLINE_COMPONENTTYPE_SRC_LINE, L"Line", true, L"Line In", L"Line In"},
        {MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, L"Synth", true, L"SW", L"SW in"},
        {MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, L"CD Player", true, L"CD", L"CD In"},
        {MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE, L"Phone", true, L"", L""},
        {MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER, L"Beep", true, L"", L""},
        {MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, L"Aux", true, L"", L""},
        {MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, L"Wave", true, L"Wave", L"Wave"},
        {0x100B, L"Other", true, L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.name).GetString());
        // The comparison with FALSE turns the BOOL into a bool, so any nonzero result counts as
        // shown.
        EXPECT_EQ(IsShownMixerSource(c.type, c.name) != FALSE, c.shown);
        EXPECT_EQ(GetMixerSourceLabel(c.type, c.name, TRUE), c.playback);
        EXPECT_EQ(GetMixerSourceLabel(c.type, c.name, FALSE), c.record);
    }
}

// The form factor decides first, and the name matters just for some of them. For form factor 10
// the order of the name checks shows in "AUX cd", which must give "Aux" and not "CD In".
TEST(MixerRules, EndpointLabels) {
    const struct {
        int formFactor;
        const wchar_t* name;
        const wchar_t* label;  // nullptr: none
    } cases[] = {
        {1, L"Speakers", L"Speakers"},
        {2, L"cd audio", L"CD In"},
        {2, L"Line", L"Line In"},
        {3, L"Phones", L"HP"},
        {4, L"Front Mic", L"Front Mic"},
        {4, L"front mic", L"MIC"},
        {5, L"", L"Headset"},
        {6, L"", L"Handset"},
        {7, L"", L"Digital"},
        {8, L"", L"SPDIF In"},
        {9, L"", L"HDMI"},
        {10, L"alt in", L"ALT"},
        {10, L"Stereo Mix", L"Mix"},
        {10, L"AUX cd", L"Aux"},
        {10, L"My CD", L"CD In"},
        {10, L"What U Hear", nullptr},
        {0, L"Speakers", nullptr},
        {11, L"Speakers", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.name).GetString());
        // The sentinel text proves that a refused endpoint leaves the caller's label untouched,
        // besides returning FALSE.
        CString label = L"unchanged";
        EXPECT_EQ(GetEndpointLabel(&label, c.formFactor, c.name) != FALSE, c.label != nullptr) << c.formFactor;
        EXPECT_EQ(label, c.label != nullptr ? c.label : L"unchanged") << c.formFactor;
    }
}

// Only the first field varies with n, so a test can rebuild the GUID of an endpoint from its
// number: 3 gives 0x7D1A5E03.
GUID EndpointGuid(int n) {
    return {0x7D1A5E00u + static_cast<unsigned>(n), 0x1B00, 0x7319, {0, 0, 0, 0, 0, 0, 0, 0}};
}

StubEndpoint Endpoint(int flow, DWORD formFactor, const char* name, int n) {
    // Zeroing the struct also supplies the terminator of the name, because strncpy below writes
    // none when the text fills its limit.
    StubEndpoint e{};
    e.flow = flow;
    e.type = formFactor;
    strncpy(e.name, name, sizeof e.name - 1);
    e.guid = EndpointGuid(n);
    return e;
}

// The card's recording endpoints and one playback endpoint.
const std::vector<StubEndpoint> kCardEndpoints = {
    Endpoint(0, 4, "Microphone (TiveoX)", 0), Endpoint(0, 4, "Front Microphone (TiveoX)", 1),
    Endpoint(0, 10, "Line In (TiveoX)", 2),   Endpoint(0, 10, "Stereo Mix (TiveoX)", 3),
    Endpoint(0, 8, "S/PDIF In (TiveoX)", 4),  Endpoint(1, 1, "Speakers (TiveoX)", 5),
};

// The model scans the endpoints when GetInstance creates it, so a test has to call SetEndpoints
// before its first GetInstance.
class MixerVistaTest : public FakeCardFixture {
protected:
    void SetUp() override {
        FakeCardFixture::SetUp();
        ASSERT_TRUE(IsOSVistaOrLater());
        ASSERT_NE(CVDeckFunc::EnsureLoaded(), nullptr);
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        CString id;
        ASSERT_TRUE(ParseHardwareId(id));
    }
    void TearDown() override {
        // Deleting the singleton makes the next test scan its own endpoints instead of inheriting
        // this model. It happens before the base fixture is torn down.
        CMixerSupport::DeleteInstance();
        CVistaKaraoakeFunc::DeleteInstance();
        FakeCardFixture::TearDown();
    }
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        KSPROPERTY p;
        // The order matters: p is uninitialised until PropertyOf has filled it, so
        // AnswerIdentification may run only after that succeeded.
        if (PropertyOf(r, &p) && AnswerIdentification(p, r)) {
            return 0;
        }
        // Every other request succeeds with zeros; the buffer keeps the length the caller asked
        // for.
        r.output.assign(r.output.size(), 0);
        return 0;
    }
    // The default recording endpoint is given by its position in the list: with kCardEndpoints, 0
    // is the first microphone and 3 the stereo mix.
    static void SetEndpoints(const std::vector<StubEndpoint>& endpoints, int defaultCapture) {
        StubExport<PFN_StubSetEndpoints>("StubSetEndpoints")(endpoints.data(), static_cast<int>(endpoints.size()),
                                                             defaultCapture, -1);
    }
    static int OpenHandles() { return StubExport<PFN_StubOpenHandles>("StubOpenHandles")(); }
};

// The last microphone is the microphone row, the capture input named
// "Stereo" the stereo mix; every endpoint answers the monitor query; the
// selection follows the default recording endpoint.
TEST_F(MixerVistaTest, TheCardsRecordingEndpoints) {
    SetEndpoints(kCardEndpoints, 0);
    CMixerSupport* mixer = CMixerSupport::GetInstance();
    EXPECT_EQ(mixer->GetRecordLineCount(), 5);
    EXPECT_EQ(mixer->m_nVistaPlaybackCount, 1);
    EXPECT_EQ(mixer->m_nVistaPlaybackFormFactor[0], 1);
    EXPECT_EQ(mixer->m_nMicIndex, 1);
    EXPECT_EQ(mixer->m_nStereoMixIndex, 3);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(mixer->m_bMonitoring[i]) << i;
        // Position i in the record table equals position i in kCardEndpoints because the recording
        // endpoints come first there and the scan keeps their order.
        EXPECT_TRUE(::IsEqualGUID(mixer->m_guidVistaRecord[i], EndpointGuid(i))) << i;
    }
    EXPECT_EQ(mixer->m_nVistaRecordFormFactor[4], 8);
    // The default is endpoint 0 although m_nMicIndex is 1, so the check must accept a microphone
    // other than the one in the microphone row.
    EXPECT_TRUE(IsMicRecordSelected());
    EXPECT_FALSE(mixer->IsStereoMixSelected());
    EXPECT_FALSE(mixer->IsMicSelected()) << "the mixer's record source is not read on Vista";

    // The default changes under the existing model, with no new scan, so both selection checks
    // must ask for the current default at each call.
    SetEndpoints(kCardEndpoints, 3);
    EXPECT_FALSE(IsMicRecordSelected());
    EXPECT_TRUE(mixer->IsStereoMixSelected());
}

// Past 30 endpoints a direction the tables stop; the handles the scan took
// are closed when the model goes.
TEST_F(MixerVistaTest, CountsStopAtThirtyAndHandlesCloseWithTheModel) {
    std::vector<StubEndpoint> many;
    for (int i = 0; i < 35; ++i) {
        many.push_back(Endpoint(0, 10, "Line In (TiveoX)", i));
    }
    SetEndpoints(many, -1);
    // The baseline is taken before the model exists, so handles already open elsewhere do not
    // distort the difference.
    const int before = OpenHandles();
    CMixerSupport* mixer = CMixerSupport::GetInstance();
    EXPECT_EQ(mixer->GetRecordLineCount(), CMixerSupport::kMaxLines);
    // One handle stays open for each endpoint kept: 35 offered raise the count by 30, and the five
    // past the limit leave none behind.
    EXPECT_EQ(OpenHandles(), before + CMixerSupport::kMaxLines);
    // The explicit delete lets the count be checked inside the test; TearDown then calls
    // DeleteInstance again, so it must tolerate having no instance.
    CMixerSupport::DeleteInstance();
    EXPECT_EQ(OpenHandles(), before);
}

}  // namespace
