// Saves one preset file over and over, two records by turns, until it is
// killed: the tests kill it at some point of a save. Usage: writer PATH
#include "TiveoData.h"
#include "TiveoPresetFile.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        return 2;
    }
    CTiveoData records[2];
    records[1].m_groups.reverb.values.nRoom = -4321;
    for (unsigned n = 0;; ++n) {
        if (!SavePresetFile(argv[1], &records[n % 2])) {
            return 1;
        }
    }
}
