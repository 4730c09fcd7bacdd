// The preset core: the golden file bytes, the round trip of every field, the
// damaged files a load refuses, the comparison behind "modified", the
// profile lookup and the .manual and .profile texts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TiveoPresetFormat.h"
#include "preset_samples.h"

namespace {

// A character that does not fit Latin-1 fails the running test through EXPECT_TRUE but does not
// stop it, so the caller goes on with whatever text came back.
std::string Narrow(const std::u16string& s) {
    std::string out;
    EXPECT_TRUE(TiveoNarrowLatin1(s, &out));
    return out;
}

// Gives the bytes a saved file would have: one byte per character, then the scrambling, which also
// puts two NULs behind the text.
std::vector<uint8_t> FileBytes(const std::u16string& text) {
    return TiveoScrambleText(Narrow(text));
}

// Binary mode keeps the scrambled bytes and CR LF pairs untranslated. A fixture that cannot be
// opened gives an empty vector instead of an error, so a caller has to check for that before
// comparing.
std::vector<uint8_t> ReadFixture(const char* name) {
    std::ifstream in(std::string(PRESET_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every field of every group, the special effects and profile names included.
std::u16string Dump(const TiveoPresetGroups& g) {
    // The bars keep the names apart, so a name that lands in the wrong group changes the string:
    // "ab" and "" give "ab|", while "a" and "b" give "a|b".
    std::u16string names = g.hp.strIdName + u"|" + g.lp.strIdName + u"|" + g.compressor.strIdName + u"|" +
                           g.dynamicBoost.strIdName + u"|" + g.eq.strIdName + u"|" + g.reverb.strIdName + u"|" +
                           g.special.strIdName;
    // Numbers take part as the writer prints them, so two records that differ only beyond the
    // written decimals give the same dump.
    return TiveoBuildPresetXml(g, u"") + names;
}

// Unscramble, take the text as the pinned code page gives it, parse.
bool LoadBytes(const std::vector<uint8_t>& bytes, TiveoPresetGroups* pGroups, std::string* pError) {
    // A failed unscrambling returns before the parser runs, so pGroups is not touched on that path
    // and pError carries the first stage's reason.
    std::string ansi;
    if (!TiveoUnscrambleFile(bytes.data(), bytes.size(), &ansi, pError)) {
        return false;
    }
    return TiveoParsePresetXml(TiveoWidenLatin1(ansi), pGroups, pError);
}

// Pins the file format in both directions: the writer must produce the stored bytes, and
// unscrambling those bytes must give the text back. A deliberate change of layout, sample values
// or scrambling needs a new fixture.
TEST(PresetFormatTest, PresetFileMatchesGoldenBytes) {
    std::vector<uint8_t> golden = ReadFixture("golden.preset");
    ASSERT_FALSE(golden.empty());
    std::u16string text = TiveoBuildPresetXml(SampleGroups(), u"Golden a&b");
    EXPECT_EQ(FileBytes(text), golden);
    // The file is its text plus two NULs, and unscrambles back to them.
    ASSERT_EQ(golden.size(), text.size() + 2);
    // The same in-place call scrambles and unscrambles, so applying it to a copy of the golden
    // file recovers the plain text.
    std::vector<uint8_t> plain = golden;
    ScrambleFileBuffer(plain.data(), plain.size());
    EXPECT_EQ(std::string(plain.begin(), plain.end() - 2), Narrow(text));
    EXPECT_EQ(plain[plain.size() - 2], 0);
    EXPECT_EQ(plain.back(), 0);
}

TEST(PresetFormatTest, TextLayoutIsOneElementPerLine) {
    std::string text = Narrow(TiveoBuildPresetXml(SampleGroups(), u"a&b"));
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // The name a&b must appear escaped as a&amp;b.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Preset Name=\"a&amp;b\" Version=\"1.0\">\r\n"
                         "<Effect Name=\"HP_Filter\">\r\n<Property Name=\"Enable\" Value=\"1\"/>\r\n",
                         0),
              0u);
    EXPECT_NE(text.find("<Property Name=\"Ratio\" Value=\"2.5\"/>"), std::string::npos);
    EXPECT_NE(text.find("<Property Name=\"Decay_Ratio\" Value=\"0.75\"/>"), std::string::npos);
    EXPECT_NE(text.find("<Property Name=\"Reverb_Delay\" Value=\"0.125\"/>"), std::string::npos);
    // The spelling Threshhold is part of the file format this test pins; changing it in the writer
    // would change the files.
    EXPECT_NE(text.find("<Speci Name=\"Expander\">\r\n<Property Name=\"Threshhold\" Value=\"-30\"/>"),
              std::string::npos);
    // Each of the two closing lines is 9 characters plus CR LF, so 11 + 11 = 22 characters make up
    // the expected tail.
    EXPECT_EQ(text.substr(text.size() - 22), "</Effect>\r\n</Preset>\r\n");
}

TEST(PresetFormatTest, EveryFieldRoundTrips) {
    TiveoPresetGroups written = SampleGroups();
    std::vector<uint8_t> bytes = FileBytes(TiveoBuildPresetXml(written, u"x"));
    TiveoPresetGroups read;
    std::string error;
    ASSERT_TRUE(LoadBytes(bytes, &read, &error)) << error;
    // The dumps can match exactly because each sample value is exact in the decimals the file
    // keeps; a sample with more decimals would come back rounded.
    EXPECT_EQ(Dump(read), Dump(written));
    // Written, read and written again: the same bytes.
    EXPECT_EQ(FileBytes(TiveoBuildPresetXml(read, u"x")), bytes);
}

TEST(PresetFormatTest, FloatsAreWrittenWithTheirDecimals) {
    TiveoPresetGroups g;
    g.dynamicBoost.values.fRatio = 2.26f;
    // The float nearest to 0.835 lies slightly below it, about 0.83499998, so two decimals give
    // 0.83 and not 0.84.
    g.reverb.values.fDecayRatio = 0.835f;
    std::string text = Narrow(TiveoBuildPresetXml(g, u"x"));
    EXPECT_NE(text.find("Name=\"Ratio\" Value=\"2.3\""), std::string::npos);
    EXPECT_NE(text.find("Name=\"Decay_Ratio\" Value=\"0.83\""), std::string::npos);
    TiveoPresetGroups read;
    std::string error;
    ASSERT_TRUE(TiveoParsePresetXml(TiveoWidenLatin1(text), &read, &error)) << error;
    // Saving loses precision: 2.26 went in, 2.3 comes back.
    EXPECT_FLOAT_EQ(read.dynamicBoost.values.fRatio, 2.3f);
}

TEST(PresetFormatTest, OrderOfEffectsAndPropertiesDoesNotMatter) {
    const char* text =
        "<Preset Name=\"p\">"
        "<Effect Name=\"Reverb\"><Property Name=\"Room\" Value=\"-5\"/><Property Name=\"Enable\" Value=\"1\"/></Effect>"
        "<Effect Name=\"HP_Filter\"><Property Name=\"Centre_Frequency\" Value=\" 80 \"/>"
        "<Property Name=\"ID_Name\" Value=\"Low cut\"/><Property Name=\"Centre_Frequency\" Value=\"90\"/></Effect>"
        "<Effect Name=\"Special_Effects\"><Speci Name=\"Tremolo\"><Property Name=\"Speed\" Value=\"9\"/></Speci>"
        "<Property Name=\"Enable\" Value=\"1\"/><Speci Name=\"Whatever\"><Property Name=\"Q\" Value=\"4\"/></Speci>"
        "</Effect></Preset>";
    TiveoPresetGroups g;
    std::string error;
    ASSERT_TRUE(TiveoParsePresetXml(TiveoWidenLatin1(text), &g, &error)) << error;
    EXPECT_EQ(g.reverb.values.nRoom, -5);
    EXPECT_EQ(g.reverb.nEnable, 1);
    // The property occurs twice, as " 80 " and then 90, and the later one wins. The spaces around
    // the first value do not make the load fail.
    EXPECT_EQ(g.hp.values.nCentreFrequency, 90);
    EXPECT_EQ(Narrow(g.hp.strIdName), "Low cut");
    // A Speci before the group's last Property is not read; one after it is,
    // whatever its own name.
    EXPECT_EQ(g.special.values.nTremoloSpeed, 0);
    EXPECT_EQ(g.special.values.nLPQ, 4);
}

// Each damaged file is refused with a reason and leaves the record as it was.
TEST(PresetFormatTest, DamagedFilesAreRefused) {
    // The anchors are searched for literally in this text. If one is not found, the edit leaves
    // the file undamaged and it would load, so a change to the sample values must be matched in
    // SamplePresetAnchors.
    const std::string good = Narrow(TiveoBuildPresetXml(SampleGroups(), u"x"));
    const std::vector<DamagedFile> cases = MakeDamagedFiles(good, SamplePresetAnchors());
    ASSERT_EQ(cases.size(), 15u);
    for (const DamagedFile& c : cases) {
        TiveoPresetGroups g = SampleGroups();
        // The damaged files carry the sample's gain of -4.5 + 3 = -1.5 in this band. With 7.0 in
        // the record, a parser that copied values before refusing the file would show up in the
        // dump.
        g.eq.values.fGain[3] = 7.0f;
        const std::u16string before = Dump(g);
        std::string error;
        EXPECT_FALSE(LoadBytes(c.bytes, &g, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(Dump(g), before) << c.what;
    }
}

TEST(PresetFormatTest, ComparisonFollowsManualAndFactoryStages) {
    // Both sides start from default groups, so the EQ index and one gain are the only things that
    // can differ.
    auto eq = [](float gain, int index) {
        TiveoPresetGroups g;
        g.eq.nIndex = index;
        g.eq.values.fGain[3] = gain;
        return g;
    };
    // On a manual stage, 2001 here, EQ gains compare with a tolerance: a difference of 0.00005
    // still counts as the same, 0.0002 does not.
    EXPECT_TRUE(TiveoGroupsSame(eq(1.00005f, 2001), eq(1.0f, 2001)));
    EXPECT_FALSE(TiveoGroupsSame(eq(1.0002f, 2001), eq(1.0f, 2001)));
    // A factory stage compares its id only.
    EXPECT_TRUE(TiveoGroupsSame(eq(5.0f, 2000), eq(1.0f, 2000)));
    // The reverse case: equal gains do not help when the factory ids differ.
    EXPECT_FALSE(TiveoGroupsSame(eq(1.0f, 4), eq(1.0f, 5)));

    // The tolerance is for EQ gains. A ratio that is off by 0.00001, less than what passes for a
    // gain above, already makes the groups different.
    TiveoPresetGroups a, b;
    a.dynamicBoost.nIndex = b.dynamicBoost.nIndex = 2001;
    a.dynamicBoost.values.fRatio = 2.0f;
    b.dynamicBoost.values.fRatio = 2.00001f;
    EXPECT_FALSE(TiveoGroupsSame(a, b));

    TiveoPresetGroups c = SampleGroups(), d = SampleGroups();
    // Index 7 is a factory stage, so the ratio of 99 set next is ignored. The special effects'
    // speed and enable state and the stored profile name do not count either, whereas the reverb's
    // enable state does.
    d.compressor.nIndex = c.compressor.nIndex = 7;
    d.compressor.values.nRatio = 99;
    d.special.values.nTremoloSpeed = 77;
    d.special.nEnable = 0;
    d.hp.strIdName = u"other";
    EXPECT_TRUE(TiveoGroupsSame(c, d));
    d.reverb.nEnable = 0;
    EXPECT_FALSE(TiveoGroupsSame(c, d));
    TiveoPresetGroups e = SampleGroups();
    // The sample's reverb has index 2004, a manual stage, so its values are compared and a change
    // of 0.001 is seen.
    e.reverb.values.fRoomRolloffFactor += 0.001f;
    EXPECT_FALSE(TiveoGroupsSame(SampleGroups(), e));
}

TEST(PresetFormatTest, ProfileLookup) {
    TiveoProfileLists lists;
    for (int id : {1, 2, 3, TIVEO_MANUAL_PROFILE_ID}) {
        auto entry = std::make_unique<CTiveoProf_HP>();
        entry->nId = id;
        lists.hp.push_back(std::move(entry));
    }
    // Ids up to 2000 need an exact match, so 2 is found at position 1 while 7 and 2000 give -1.
    // The ids 2001, 2500 and 9999 all lead to the manual entry, which sits at position 3.
    struct Case {
        int id;
        int position;
    } cases[] = {{2, 1}, {2500, 3}, {9999, 3}, {7, -1}, {2000, -1}, {2001, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(lists.Find(TIVEO_EFFECT_HP, c.id), c.position) << c.id;
    }
    // An empty list has no manual entry either.
    EXPECT_EQ(lists.Find(TIVEO_EFFECT_LP, 2001), -1);
    EXPECT_EQ(lists.Find(TIVEO_EFFECT_TYPES, 1), -1);
}

TEST(PresetFormatTest, ManualFileRoundTripsThroughTheProfileReader) {
    TiveoProfileLists lists;
    auto manual = std::make_unique<CTiveoProf_Reverb>();
    manual->nId = TIVEO_MANUAL_PROFILE_ID;
    manual->strName = u"Manual";
    manual->values = SampleGroups().reverb.values;
    lists.reverb.push_back(std::move(manual));
    // The last argument is a position in the effect's list, not a profile id.
    std::u16string text = TiveoBuildManualXml(TIVEO_EFFECT_REVERB, lists, 0);
    EXPECT_EQ(Narrow(text).rfind("<Effect Name=\"Reverb\" Version=\"1.0\">\r\n<Preset Name=\"Manual\">\r\n"
                                 "<Property Name=\"ID_Index\" Value=\"9999\"/>\r\n"
                                 "<Property Name=\"Reverb\" Value=\"-1000\"/>\r\n",
                                 0),
              0u);
    // An empty list, a position behind the last entry and a negative type each give an empty text.
    EXPECT_TRUE(TiveoBuildManualXml(TIVEO_EFFECT_HP, lists, 0).empty());
    EXPECT_TRUE(TiveoBuildManualXml(TIVEO_EFFECT_REVERB, lists, 1).empty());
    EXPECT_TRUE(TiveoBuildManualXml(-1, lists, 0).empty());

    TiveoProfileLists read;
    int type = -1;
    std::string error;
    ASSERT_TRUE(TiveoParseProfileXml(text, &read, &type, &error)) << error;
    EXPECT_EQ(type, TIVEO_EFFECT_REVERB);
    ASSERT_EQ(read.reverb.size(), 1u);
    EXPECT_EQ(read.reverb[0]->nId, TIVEO_MANUAL_PROFILE_ID);
    EXPECT_EQ(Narrow(read.reverb[0]->strName), "Manual");
    TiveoPresetGroups x, y;
    // The index must be a manual one on both sides. With a factory index the comparison would stop
    // at the id and pass whatever values had been read.
    x.reverb.nIndex = y.reverb.nIndex = 2001;
    x.reverb.values = read.reverb[0]->values;
    y.reverb.values = SampleGroups().reverb.values;
    EXPECT_TRUE(TiveoGroupsSame(x, y));
}

TEST(PresetFormatTest, ProfileFileIsReadAllOrNothing) {
    const char* good =
        "<Effect Name=\"EQ\"><Preset Name=\"Flat\"><Property Name=\"ID_Index\" Value=\"4\"/></Preset>"
        "<Preset Name=\"Smile\"><Property Name=\"ID_Index\" Value=\"5\"/><Property Name=\"Band11\" Value=\"3.5\"/>"
        "</Preset></Effect>";
    TiveoProfileLists lists;
    int type = -1;
    std::string error;
    ASSERT_TRUE(TiveoParseProfileXml(TiveoWidenLatin1(good), &lists, &type, &error)) << error;
    ASSERT_EQ(lists.eq.size(), 2u);
    EXPECT_EQ(lists.eq[0]->values.fGain[0], 0.0f);  // entries start zeroed
    // Band11 is the property behind the first gain, fGain[0].
    EXPECT_EQ(lists.eq[1]->values.fGain[0], 3.5f);
    EXPECT_EQ(Narrow(lists.eq[1]->strName), "Smile");

    // In the first text, profile A is valid and B fails on "inf", so a list that still has two
    // entries shows that A was not added ahead of the failure. The others fail on an unknown
    // effect and on a wrong root element.
    const char* bad[] = {
        "<Effect Name=\"EQ\"><Preset Name=\"A\"><Property Name=\"ID_Index\" Value=\"6\"/></Preset>"
        "<Preset Name=\"B\"><Property Name=\"Band11\" Value=\"inf\"/></Preset></Effect>",
        "<Effect Name=\"Chorus\"><Preset Name=\"A\"/></Effect>",
        "<Profile/>",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(TiveoParseProfileXml(TiveoWidenLatin1(text), &lists, &type, &error)) << text;
        EXPECT_EQ(lists.eq.size(), 2u) << text;
    }
}

TEST(PresetFormatTest, ProfileFileHoldsTheFactoryEntriesOnly) {
    TiveoProfileLists lists;
    for (int id : {7, 8, TIVEO_MANUAL_PROFILE_ID}) {
        auto entry = std::make_unique<CTiveoProf_Compre>();
        entry->nId = id;
        entry->strName = u"C" + std::u16string(1, static_cast<char16_t>(u'0' + id % 10));
        // The numbers depend on the id, so swapped entries would be noticed: 7 gives -7, 7, 7, 70,
        // 7 and 8 gives -8, 8, 8, 80, 8.
        entry->values = {-id, id, id, 10 * id, id % 24};
        lists.compressor.push_back(std::move(entry));
    }
    TiveoProfileLists read;
    int type = -1;
    std::string error;
    ASSERT_TRUE(TiveoParseProfileXml(TiveoBuildProfileXml(TIVEO_EFFECT_COMPRESSOR, lists), &read, &type, &error))
        << error;
    EXPECT_EQ(type, TIVEO_EFFECT_COMPRESSOR);
    // Three entries went in and two come back: the writer leaves out the manual one.
    ASSERT_EQ(read.compressor.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Comparing by position also checks that the file keeps the order of the list.
        EXPECT_EQ(read.compressor[i]->nId, lists.compressor[i]->nId);
        EXPECT_EQ(read.compressor[i]->strName, lists.compressor[i]->strName);
        EXPECT_EQ(read.compressor[i]->values.nRelease, lists.compressor[i]->values.nRelease);
    }
}

}  // namespace
