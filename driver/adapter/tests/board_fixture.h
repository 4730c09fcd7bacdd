// A started card of a chosen board design, with helpers to read its bus
// traffic, its DSP and the device's settings.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "dspcodec.h"
#include "machine.h"

class BoardTest : public DriverTest {
protected:
    static card::CardConfig Board(USHORT subsystemVendor, USHORT subsystem) {
        card::CardConfig config;
        config.Pci.SubsystemVendorId = subsystemVendor;
        config.Pci.SubsystemId = subsystem;
        return config;
    }
    static card::CardConfig DspBoard() { return Board(0x5E27, 0xA102); }

    void TearDown() override {
        DriverTest::TearDown();
        if (!machineRoot.empty()) {
            std::filesystem::remove_all(machineRoot);
        }
    }

    // Gives the machine a C: drive whose \SystemRoot\TiveoX holds the
    // generated firmware files.
    void InstallFirmwareFiles() {
        // A parameterised case's name holds a '/': one folder per case, so
        // that TearDown removes all of it.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        machineRoot =
            std::filesystem::temp_directory_path() / ("tiveox-board-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(machineRoot);
        auto folder = machineRoot / "windows" / "TiveoX";
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator(TIVEOX_DSP_FIRMWARE_DIR)) {
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
        }
        wdk::SetMachineRoots({machineRoot.string(), (machineRoot / "windows").string(), ""});
    }

    PHALREGISTERS Registers() { return static_cast<PHALREGISTERS>(Adapter()); }
    PHALCONTROL HalControl() { return static_cast<PHALCONTROL>(Adapter()); }

    // SPI words sent with `control` since the trace was last cleared.
    std::vector<ULONG> SpiWords(UCHAR control) {
        wdk::clock::AdvanceMicroseconds(10);  // the last word is still shifting
        std::vector<ULONG> words;
        for (const card::BusTransfer& transfer : card->Spi().Trace()) {
            if (transfer.Target == control) {
                words.push_back(transfer.Word);
            }
        }
        return words;
    }

    // DSP write frames received since `first`, as word lists.
    std::vector<std::vector<ULONG>> DspWrites(size_t first = 0) {
        std::vector<std::vector<ULONG>> writes;
        const auto& frames = card->Dsp()->Frames();
        for (size_t i = first; i < frames.size(); ++i) {
            if (!frames[i].Read) {
                writes.push_back(frames[i].Words);
            }
        }
        return writes;
    }

    template <typename T>
    bool ReadSetting(PCWSTR name, T* value) {
        return NT_SUCCESS(RegAccessDeviceSettingBinary(fdo, REGACCESS_READ, value, sizeof(T), name));
    }

    std::filesystem::path machineRoot;
};
