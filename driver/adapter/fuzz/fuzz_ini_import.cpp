// Fuzz target for the installation INI import. The first input byte chooses
// the source: bit 0 clear, the rest is the plain INI file; set, the rest is the
// scrambled file's content before scrambling (so the corpus stays readable).
// Bit 1 also leaves a plain file holding the same bytes beside the scrambled
// one. Each input runs on a freshly added device; pool and handles must come
// back as they were.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "driverentry.h"
#include "iniimport.h"
#include "regaccess.h"
#include "scramble/iniscramble.h"
#include "wdk/iomgr_sim.h"
#include "wdk/sim.h"

namespace {

namespace fs = std::filesystem;

// Kept for the whole run (never destroyed) so the exit handler can remove it.
const fs::path& MachineFolder() {
    static const fs::path* folder = [] {
        auto* path = new fs::path(fs::temp_directory_path() / ("tiveox-fuzz-ini-" + std::to_string(::getpid())));
        fs::create_directories(*path / "windows" / "system32");
        std::atexit([] { fs::remove_all(MachineFolder()); });
        return path;
    }();
    return *folder;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

size_t PoolBlocks(ULONG tag) {
    size_t blocks = 0;
    for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
        if (leak.tag == tag) {
            blocks += leak.blocks;
        }
    }
    return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0 || Size > 1 << 20) {
        return 0;
    }
    const fs::path& root = MachineFolder();
    wdk::SetMachineRoots({root.string(), (root / "windows").string(), ""});
    const std::string text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    const fs::path plain = root / "windows" / "voroziza_TiveoX.ini";
    const fs::path scrambled = root / "windows" / "system32" / "voroziza_TiveoX.dll";
    fs::remove(plain);
    fs::remove(scrambled);
    if (Data[0] & 1) {
        std::string bytes = text;
        for (char& c : bytes) {
            c = char(c ^ kIniScrambleByte);
        }
        WriteBytes(scrambled, bytes);
    }
    if (!(Data[0] & 1) || (Data[0] & 2)) {
        WriteBytes(plain, text);
    }

    PDRIVER_OBJECT driver = NULL;
    if (!NT_SUCCESS(wdk::iomgr::LoadDriver(DriverEntry, u"TiveoX", &driver))) {
        abort();
    }
    wdk::iomgr::PhysicalDeviceDescription description;
    description.hardwareIds.push_back(u"PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00");
    PDEVICE_OBJECT pdo = NULL;
    if (!NT_SUCCESS(wdk::iomgr::AddDevice(driver, description, &pdo))) {
        abort();
    }
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(fdo);

    ULONG none = 0;
    RegAccessDeviceSettingBinary(fdo, REGACCESS_WRITE, &none, sizeof(none), WSTR("IniVersion"));
    const size_t handles = wdk::OpenHandles().size();
    const HardwareIds ids = {0x1B00, 0x7319, 0x5E27, 0xA101};
    ImportInstallationIni(fdo, &ids);
    if (PoolBlocks(INI_READER_POOL_TAG) != 0 || PoolBlocks(INI_LINE_POOL_TAG) != 0 ||
        wdk::OpenHandles().size() != handles) {
        std::fprintf(stderr, "fuzz_ini_import: the import left pool or a handle behind\n");
        abort();
    }

    wdk::iomgr::RemoveDevice(pdo);
    wdk::iomgr::UnloadDriver(driver);
    wdk::iomgr::Reset();
    return 0;
}
