// The DSP function states kept per output, against the real driver: each
// function's switch set in the driver, saved, changed and restored through
// the facade.
#include "DspFuncSupport.h"
#include "OutputDspStatus.h"
#include "driver_host_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct Switches {
    DWORD vs, pliix, neo, dh, dvs;
    bool operator==(const Switches&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Switches& s) {
    return out << "{VS " << s.vs << ", PLIIx " << s.pliix << ", Neo " << s.neo << ", DH " << s.dh << ", DVS " << s.dvs
               << "}";
}

class OutputDspStatusDriverTest : public DriverHostFixture {
protected:
    static void Set(const Switches& s) {
        DWORD v = s.vs;
        ASSERT_TRUE(CDspFuncSupport::accessVirtualSpeakerEnable(TRUE, &v));
        v = s.pliix;
        ASSERT_TRUE(CDspFuncSupport::accessPLIIxEnable(TRUE, &v));
        v = s.neo;
        ASSERT_TRUE(CDspFuncSupport::accessDTSNeoPCEnable(TRUE, &v));
        v = s.dh;
        ASSERT_TRUE(CDspFuncSupport::accessDolbyHeadphoneEnable(TRUE, &v));
        v = s.dvs;
        ASSERT_TRUE(CDspFuncSupport::accessDolbyVirtualSpeakerEnable(TRUE, &v));
    }
    static Switches Driver() {
        Switches s{9, 9, 9, 9, 9};
        EXPECT_TRUE(CDspFuncSupport::accessVirtualSpeakerEnable(FALSE, &s.vs));
        EXPECT_TRUE(CDspFuncSupport::accessPLIIxEnable(FALSE, &s.pliix));
        EXPECT_TRUE(CDspFuncSupport::accessDTSNeoPCEnable(FALSE, &s.neo));
        EXPECT_TRUE(CDspFuncSupport::accessDolbyHeadphoneEnable(FALSE, &s.dh));
        EXPECT_TRUE(CDspFuncSupport::accessDolbyVirtualSpeakerEnable(FALSE, &s.dvs));
        return s;
    }
};

// Save each output's states, switch everything the other way, restore: the
// headphone output brings back Dolby Headphone and not Dolby Virtual Speaker,
// the two-channel output the reverse, the others neither; every output puts
// back Pro Logic IIx, Neo:PC and the shifter.
TEST_F(OutputDspStatusDriverTest, RestoreSetsBackWhatTheOutputKeeps) {
    struct Case {
        int code;
        BOOL dhValid, dvsValid;
        Switches restored;
    } cases[] = {
        {OUTPUT_CODE_HEADPHONE, TRUE, FALSE, {1, 0, 1, 1, 0}},
        {OUTPUT_CODE_TWO_CHANNELS, FALSE, TRUE, {1, 0, 1, 0, 1}},
        {258, FALSE, FALSE, {1, 0, 1, 0, 0}},
        {OUTPUT_CODE_SPDIF_DTS, FALSE, FALSE, {1, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Set({1, 0, 1, 1, 1});
        COutputDspStatus status(c.code);
        ASSERT_TRUE(status.Save());
        EXPECT_TRUE(status.m_bVirtualSpeakerValid && status.m_bPLIIxValid && status.m_bNeoPCValid);
        EXPECT_EQ(status.m_bDolbyHeadphoneValid, c.dhValid);
        EXPECT_EQ(status.m_bDolbyVirtualSpeakerValid, c.dvsValid);
        Set({0, 1, 0, 0, 0});
        EXPECT_EQ(status.Restore(), 0);
        EXPECT_EQ(Driver(), c.restored);
    }
}

TEST_F(OutputDspStatusDriverTest, AnInvalidCodeReadsAndSetsNothing) {
    COutputDspStatus status(300);
    EXPECT_EQ(status.m_nCode, OUTPUT_CODE_INVALID);
    Set({1, 1, 0, 1, 0});
    EXPECT_FALSE(status.Save());
    EXPECT_FALSE(status.m_bVirtualSpeakerValid);
    EXPECT_EQ(status.Restore(), 0);
    EXPECT_EQ(Driver(), (Switches{1, 1, 0, 1, 0}));

    EXPECT_EQ(OutputTypeToCode(0), 256);
    EXPECT_EQ(OutputTypeToCode(4), 260);
    EXPECT_EQ(OutputTypeToCode(5), OUTPUT_CODE_INVALID);
    EXPECT_EQ(OutputTypeToCode(-1), OUTPUT_CODE_INVALID);
    for (int code : {255, 261, 511, 514, 32}) {
        EXPECT_FALSE(IsValidOutputCode(code)) << code;
    }
}

// The list keeps one record per output: a second record of a code gives its
// states to the first and stays the caller's; an unknown code saves and
// restores nothing.
TEST_F(OutputDspStatusDriverTest, TheListKeepsOneRecordPerOutput) {
    COutputDspStatusList list;
    ASSERT_TRUE(list.Add(new COutputDspStatus(OUTPUT_CODE_HEADPHONE)));
    ASSERT_TRUE(list.Add(new COutputDspStatus(257)));
    Set({0, 0, 0, 1, 0});
    auto second = std::make_unique<COutputDspStatus>(OUTPUT_CODE_HEADPHONE);
    ASSERT_TRUE(second->Save());
    EXPECT_FALSE(list.Add(second.get()));
    EXPECT_EQ(list.GetCount(), 2);
    COutputDspStatus* first = list.Find(OUTPUT_CODE_HEADPHONE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_nDolbyHeadphone, 1);
    EXPECT_TRUE(first->m_bDolbyHeadphoneValid);

    Set({0, 0, 0, 0, 0});
    EXPECT_TRUE(list.Restore(OUTPUT_CODE_HEADPHONE));
    EXPECT_EQ(Driver().dh, 1u);
    EXPECT_FALSE(list.Restore(999));
    EXPECT_FALSE(list.Save(999));
    EXPECT_TRUE(list.Save(257));
    EXPECT_EQ(list.Find(999), nullptr);
}

}  // namespace
