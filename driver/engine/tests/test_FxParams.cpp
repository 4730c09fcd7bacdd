// The engine's parameter record: defaults, group hand-over and the mode
// accessors.
#include <gtest/gtest.h>

#include <cstring>

#include "FxAlloc.h"
#include "FxParams.h"

namespace {

struct Record {
    CFxParams* p;
    Record() { p = new (FxAlloc(sizeof(CFxParams))) CFxParams(NULL); }
    ~Record() { FxFree(p); }
};

TEST(FxParams, FreshRecordHoldsTheDefaults) {
    Record r;
    CFxParams& p = *r.p;
    ULONG pl2x[5];
    ASSERT_EQ(1u, p.GetPl2xParams(pl2x, 0));
    EXPECT_EQ((std::vector<ULONG>{0, 2, 7, 3, 0}), std::vector<ULONG>(pl2x, pl2x + 5));
    ULONG neo[4];
    ASSERT_EQ(1u, p.GetNeoParams(neo, 0));
    FLOAT centerGain;
    std::memcpy(&centerGain, &neo[2], 4);
    EXPECT_EQ(0u, neo[0]);
    EXPECT_EQ(1u, neo[1]);
    EXPECT_EQ(0.5f, centerGain);
    ULONG decoder[3];
    ASSERT_EQ(1u, p.GetDecoderParams(decoder, 0));
    EXPECT_EQ((std::vector<ULONG>{1, 7, 3}), std::vector<ULONG>(decoder, decoder + 3));
    EXPECT_EQ(100u, p.BassCornerFrequency);
    EXPECT_EQ(4u, p.OutputMode);
    EXPECT_EQ(32768u, p.MasterGain);
    for (LONG meter : p.LevelMeters) {
        EXPECT_EQ(LONG(0xFFA00000), meter);
    }
    for (ULONG word :
         {p.Pl2xChangeBits, p.NeoChangeBits, p.DecoderChangeBits, p.SpeakerSetupChangeBits, p.ChannelLevelChangeBits}) {
        EXPECT_EQ(0xFFFFFFFFu, word);
    }
    EXPECT_EQ(55u, p.BassChangeBits);
    EXPECT_EQ(31u, p.KaraokeChangeBits);
    EXPECT_EQ(0u, p.EqChangeBits);
    EXPECT_EQ(1u, p.SpeakerPanFlag);
    EXPECT_STREQ("1080.5.0.0", reinterpret_cast<const char*>(p.VersionBlock));
    EXPECT_STREQ("1.0.1", reinterpret_cast<const char*>(p.VersionBlock + 116));
}

TEST(FxParams, Pl2xModeMarksTheCallersCopy) {
    struct Case {
        ULONG mode;
        ULONG incomingWidth;
        ULONG callerWidthAfter;
    };
    const Case cases[] = {
        {3, 7, 0x80000007u},            // mode 3: the three controls do not apply
        {2, 0x80000007u, 7},            // mode 2 clears the mark
        {1, 0x80000007u, 0x80000007u},  // other modes leave the array alone
    };
    for (const Case& c : cases) {
        Record r;
        ULONG words[5] = {1, c.mode, c.incomingWidth, 3, 0};
        ASSERT_EQ(1u, r.p->SetPl2xParams(words));
        EXPECT_EQ(7u, r.p->Pl2xParams[2]) << c.mode;  // stored without the top bit
        EXPECT_EQ(c.callerWidthAfter, words[2]) << c.mode;
        EXPECT_EQ(0xFFFFFFFFu, r.p->Pl2xChangeBits);
    }
    Record r;
    EXPECT_EQ(0u, r.p->SetPl2xParams(NULL));
    EXPECT_EQ(0u, r.p->GetNeoParams(NULL, 1));
}

TEST(FxParams, GettersClearOnlyTheirBits) {
    Record r;
    CFxParams& p = *r.p;
    LONG levels[8];
    EXPECT_EQ(1u, p.GetChannelLevels(levels, 8));
    EXPECT_EQ(0xFFFFFFF7u, p.ChannelLevelChangeBits);
    p.ChannelLevelChangeBits = 0;
    EXPECT_EQ(0u, p.GetChannelLevels(levels, 8));  // nothing changed, still copied
    const LONG set[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    p.SetChannelLevels(set);
    EXPECT_EQ(1u, p.GetChannelLevels(levels, 8));
    EXPECT_EQ(0, std::memcmp(set, levels, sizeof(set)));

    p.SpeakerSetupChangeBits = 0;
    p.SpeakerSetupWord = 9;
    EXPECT_EQ(9u, p.GetKaraokeState(8));
    EXPECT_EQ(0u, p.SpeakerSetupChangeBits);
    p.SetSpeakerSetupWord(5);
    EXPECT_EQ(5u, p.GetKaraokeState(8));
    EXPECT_EQ(~8u, p.SpeakerSetupChangeBits);

    ULONG enable, aux;
    p.GetBassEnable(&enable, &aux);
    EXPECT_EQ(54u, p.BassChangeBits);
    EXPECT_EQ(100u, p.GetBassFlag());
    EXPECT_EQ(52u, p.BassChangeBits);
}

TEST(FxParams, DecodersFollowTheModeAndTheVirtualizers) {
    struct Case {
        ULONG mode, dh, dvs, spectralA, virtualizerFlags;
        BOOL matrix, pl2x, virtualizer, bypassed;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 0, FALSE, FALSE, FALSE, FALSE}, {1, 1, 0, 0, 1, TRUE, TRUE, TRUE, FALSE},
        {1, 0, 0, 1, 1, TRUE, TRUE, FALSE, TRUE},    {4, 0, 1, 0, 1, TRUE, TRUE, TRUE, FALSE},
        {4, 0, 0, 0, 1, FALSE, FALSE, FALSE, TRUE},  {20, 0, 0, 0, 0, FALSE, TRUE, FALSE, FALSE},
        {6, 0, 0, 0, 1, FALSE, TRUE, TRUE, FALSE},   {7, 0, 0, 0, 3, FALSE, TRUE, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        Record r;
        CFxParams& p = *r.p;
        p.OutputMode = c.mode;
        p.DHEnable = c.dh;
        p.DVSEnable = c.dvs;
        p.SpectralAEnable = c.spectralA;
        p.VirtualizerFlags = c.virtualizerFlags;
        p.Pl2xParams[0] = 1;
        p.NeoParams[0] = 1;
        EXPECT_EQ(c.matrix, p.IsMatrixDecodeActive()) << c.mode;
        EXPECT_EQ(c.pl2x, p.IsPl2xActive()) << c.mode;
        EXPECT_EQ(c.pl2x, p.IsNeoActive()) << c.mode;
        EXPECT_EQ(c.virtualizer, p.IsVirtualizerActive()) << c.mode;
        EXPECT_EQ(c.bypassed, p.IsVirtualizerBypassed()) << c.mode;
    }
}

}  // namespace
