// Saves one preset file over and over, two records by turns: record 0 on the
// first save, record 1 on the second and so on. Usage: writer PATH [SAVE EVENT]
// With SAVE and EVENT, the writer stops in the save numbered SAVE (from 0)
// once its copy beside the file is written and flushed and before it
// replaces the file, sets the named event and waits to be killed there.
#include "TiveoData.h"
#include "TiveoPresetFile.h"

#include <cwchar>

namespace {

unsigned g_saves = 0;
unsigned g_stopAt = ~0u;
const wchar_t* g_event = nullptr;

BOOL StopBeforeTheStoppingSave(LPCWSTR, LPCWSTR) {
    if (g_saves++ == g_stopAt) {
        HANDLE stopped = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, g_event);
        if (stopped == nullptr || !::SetEvent(stopped))
            return FALSE;
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 4) {
        return 2;
    }
    if (argc == 4) {
        g_stopAt = static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10));
        g_event = argv[3];
        SetTiveoBeforeReplaceHook(&StopBeforeTheStoppingSave);
    }
    CTiveoData records[2];
    records[1].m_groups.reverb.values.nRoom = -4321;
    for (unsigned n = 0;; ++n) {
        if (!SavePresetFile(argv[1], &records[n % 2])) {
            return 1;
        }
    }
}
