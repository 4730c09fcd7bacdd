// Damaged karaoke files through the Windows readers, with the log on: each
// of the fifteen damaged forms of a preset and of a reverb .manual file is
// refused with a log line naming the file, and leaves the record or the
// profile store as it was.
#include "KestroAudioCenter.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoProfileStore.h"
#include "files.h"
#include "log_enabled_fixture.h"
#include "preset_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Narrow(const std::u16string& text) {
    std::string out;
    EXPECT_TRUE(TiveoNarrowLatin1(text, &out));
    return out;
}

// Every value of the store's reverb list, names and ids included.
std::u16string ReverbDump(const TiveoProfileLists& lists) {
    std::u16string dump;
    for (int position = 0; position < lists.GetCount(TIVEO_EFFECT_REVERB); ++position) {
        dump += TiveoBuildManualXml(TIVEO_EFFECT_REVERB, lists, position);
    }
    return dump;
}

class DamagedFiles : public LogEnabled {
protected:
    // TRUE when a log line written since `from` names the file.
    bool LoggedSince(size_t from, const CString& path) {
        std::vector<std::string> lines = ReadLogLines();
        const std::string name = path.Mid(path.ReverseFind(L'\\') + 1).ToAnsi();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(name) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(DamagedFiles, EachDamagedPresetAndManualFileIsRefusedWithALogLine) {
    const CString preset = m_strAppData + L"damaged.preset";
    const std::vector<DamagedFile> presets =
        MakeDamagedFiles(Narrow(TiveoBuildPresetXml(SampleGroups(), u"x")), SamplePresetAnchors());
    ASSERT_EQ(presets.size(), 15u);
    for (const DamagedFile& c : presets) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBytes(std::wstring(preset), c.bytes));
        CTiveoData record;
        record.m_groups = SampleGroups();
        const std::u16string before = TiveoBuildPresetXml(record.m_groups, u"");
        const size_t lines = ReadLogLines().size();
        EXPECT_FALSE(LoadPresetFile(preset, &record));
        EXPECT_EQ(TiveoBuildPresetXml(record.m_groups, u""), before);
        EXPECT_FALSE(record.IsLoaded());
        EXPECT_EQ(record.GetFilePath(), preset);
        EXPECT_TRUE(LoggedSince(lines, preset));
    }

    // The store holds the factory reverb profiles and a manual entry; a
    // damaged manual file read into it adds and changes nothing.
    CTiveoProfileStore* store = CTiveoProfileStore::GetInstance();
    TiveoProfileLists& lists = store->m_lists;
    lists.reverb.push_back(std::make_unique<CTiveoProf_Reverb>(
        CTiveoProf_Reverb{1, u"Room", {-1200, 0.011f, -1000, 0.002f, 0.4f, 0.83f, 5000, 100, 100, -1000, -600, 0}}));
    lists.reverb.push_back(std::make_unique<CTiveoProf_Reverb>(CTiveoProf_Reverb{
        TIVEO_MANUAL_PROFILE_ID, u"Manual", {-1000, 0.02f, -1500, 0.01f, 1.2f, 0.8f, 5000, 100, 100, -1000, -400, 0}}));
    const std::string manualText = Narrow(TiveoBuildManualXml(TIVEO_EFFECT_REVERB, lists, 1));
    const DamageAnchors anchors{"<Effect Name=\"Reverb\"", "<Effect Name=\"reverb\"", "Value=\"0.020\"",
                                "Value=\"0.010\"",         "Value=\"-1500\"",         "Value=\"5000\"",
                                "<Preset Name=\"Manual\">"};
    const CString manual = GetManualFolder() + L"\\Reverb.manual";
    const std::u16string before = ReverbDump(lists);
    const std::vector<DamagedFile> manuals = MakeDamagedFiles(manualText, anchors);
    ASSERT_EQ(manuals.size(), 15u);
    for (const DamagedFile& c : manuals) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBytes(std::wstring(manual), c.bytes));
        const size_t lines = ReadLogLines().size();
        EXPECT_FALSE(ReadProfileFile(manual, store));
        EXPECT_EQ(ReverbDump(lists), before);
        EXPECT_TRUE(LoggedSince(lines, manual));
    }
    // The good text through the same road is taken: the anchors were there.
    ASSERT_TRUE(WriteBytes(std::wstring(manual), TiveoScrambleText(manualText)));
    EXPECT_TRUE(ReadProfileFile(manual, store));
    EXPECT_EQ(lists.GetCount(TIVEO_EFFECT_REVERB), 3);
    CTiveoProfileStore::DestroyInstance();
}

}  // namespace
