/*
 * Stateless rules that filter switches by control type or name, map known names to language table
 * keys and turn a position among the shown switches into rectangles.
 */
#include "MixerPropertyRows.h"

#include "LxLog.h"

#include <cstring>
#include <string>

namespace mixerproperty {

namespace {

const struct {
    LPCWSTR name;
    LPCWSTR key;
} kLabels[] = {
    {L"Use Mono Microphone", L"IDS_TIVEO_MIXER_MONO_MICROPHONE"},
    {L"Mic Boost On", L"IDS_TIVEO_MIXER_MIC_BOOST"},
    {L"Microphone Boost", L"IDS_TIVEO_MIXER_MIC_BOOST"},
    {L"Mix with Wave On", L"IDS_TIVEO_MIXER_MIX_WITH_WAVE"},
};

const int kFirstRowTop = 45;
const int kRowPitch = 30;

}  // namespace

CString GetSwitchLabelKey(const CString& name) {
    for (const auto& label : kLabels) {
        if (name.CompareNoCase(label.name) == 0)
            return label.key;
    }
    return CString();
}

BOOL IsShownControl(DWORD dwControlType, const CString& name) {
    switch (dwControlType) {
    case MIXERCONTROL_CONTROLTYPE_VOLUME:
    case MIXERCONTROL_CONTROLTYPE_MUTE:
    case MIXERCONTROL_CONTROLTYPE_MUX:
        return FALSE;
    default:
        return name.Find(L"Monitoring") < 0;
    }
}

BOOL IsShownUnit(const CString& name) {
    return name.CompareNoCase(L"Monitoring") != 0;
}

// Hidden switches leave no gap as long as nShown counts only shown ones: nShown 1 gives y = 45 +
// 30 = 75, a button from 75 to 97 and a label from 77 to 99.
Row GetRow(int nShown) {
    const LONG y = kFirstRowTop + nShown * kRowPitch;
    return {{35, y, 57, y + 22}, {65, y + 2, 315, y + 24}};
}

CString UnitNameFromAnsi(const char* buffer, size_t cchBuffer) {
    if (buffer == nullptr || cchBuffer == 0)
        return CString();
    // strnlen stops at the buffer's end if there is no terminator, and the std::string copy adds
    // one.
    const std::string text(buffer, strnlen(buffer, cchBuffer));
    return AnsiToCString(text.c_str());
}

}  // namespace mixerproperty
