// Fuzz target for the three karaoke file readers. The first input byte
// chooses: bit 0 the .preset reader or the .profile/.manual reader; bit 1
// set, the rest is the text before scrambling (so the corpus stays
// readable), clear, the rest is the file's bytes. What a reader accepts is
// written again and must read back the same.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "TiveoPresetFormat.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (mode & 2) {
        bytes = TiveoScrambleText(std::string(bytes.begin(), bytes.end()));
    }
    std::string ansi, error;
    if (!TiveoUnscrambleFile(bytes.data(), bytes.size(), &ansi, &error)) {
        return 0;
    }
    std::u16string text = TiveoWidenLatin1(ansi);
    if (mode & 1) {
        TiveoProfileLists lists;
        int type = -1;
        if (TiveoParseProfileXml(text, &lists, &type, &error) && lists.GetCount(type) > 0) {
            std::u16string manual = TiveoBuildManualXml(type, lists, lists.GetCount(type) - 1);
            TiveoProfileLists again;
            int typeAgain = -1;
            Check(TiveoParseProfileXml(manual, &again, &typeAgain, &error));
            Check(typeAgain == type && again.GetCount(type) == 1);
            Check(TiveoBuildManualXml(type, again, 0) == manual);
        }
        return 0;
    }
    TiveoPresetGroups groups;
    if (TiveoParsePresetXml(text, &groups, &error)) {
        std::u16string written = TiveoBuildPresetXml(groups, u"fuzz");
        TiveoPresetGroups again;
        Check(TiveoParsePresetXml(written, &again, &error));
        Check(TiveoBuildPresetXml(again, u"fuzz") == written);
    }
    return 0;
}
