// What the card host is told at start: from a settings file (one "key=value"
// per line, '#' starts a comment) and then the command line ("--key value",
// which wins). Keys: hardware-id, board (the subsystem id in hex, e.g. A101),
// prefix (the Wine prefix whose drive_c is the machine's C: drive), run-dir
// (where the secret and port files go), port, max-clients (connections served
// at once), test-driver, played-wav, spdif-out, capture-source (silence, tone:HZ,
// loopback, wav:PATH), test-hooks (serve machine requests), driver-setting
// (NAME:VALUE, a value the driver finds under its "Settings" key at start,
// 32-bit except the 64-bit "UvekCheckKey"; repeatable), kernel-version (MAJOR.MINOR.BUILD the driver is told,
// e.g. 5.1.2600; default 6.1.7601), usb-device (KIND:VID:PID, a USB device of
// the maker with its HID chip, KIND w1 or w2; repeatable), clock (wall, the
// default, or stepped: the machine's time moves only by machine requests, so
// it needs test-hooks), log (a file for the kernel's log). On the command
// line only: --describe starts the machine, prints what an installation of
// the driver records and exits; --check checks the options and exits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "usbdevices.h"

namespace cardhost {

struct HostSettings {
    card::PciIdentity pci;
    std::string prefix;
    std::string runDir;
    unsigned port = 0;         // 0: an ephemeral port
    unsigned maxClients = 64;  // connections served at once
    bool testDriver = false;
    std::string playedWav;
    std::string spdifOut;  // raw 16-bit stereo of what the S/PDIF transmitter sends
    std::string captureSource;
    bool testHooks = false;
    // The machine's clock moves only by machine requests (needs test hooks).
    bool steppedClock = false;
    bool describe = false;  // print what an installation records, then exit
    bool check = false;     // check the options, then exit without starting the machine
    // Where the kernel's log (the driver's lines, the clients coming and
    // going) goes instead of the terminal; empty: the terminal.
    std::string log;
    // Values put under the driver's "Settings" key before the device starts,
    // each DriverSettingBytes(name) long.
    std::vector<std::pair<std::string, uint64_t>> driverSettings;
    // The system version the kernel layer answers; none: its default.
    std::optional<std::array<ULONG, 3>> kernelVersion;
    // The machine's USB devices, in order.
    std::vector<UsbDeviceConfig> usbDevices;
};

// Fills `settings` (which holds the defaults) from `args` (argv without the
// program name); a missing or bad value is described in `error`.
bool ParseSettings(const std::vector<std::string>& args, HostSettings* settings, std::string* error);
// Checks a capture source as the machine takes it (silence, loopback,
// tone:HZ, noise:SEED, wav:FILE, and with `channelLoopback` a machine
// request's loopback:CHANNEL); the problem is described in `problem`.
bool CheckCaptureSource(const std::string& spec, std::string* problem, bool channelLoopback = false);
// Reads "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr" into an identity.
bool ParseHardwareId(const std::string& id, card::PciIdentity* pci);

// The width of a driver setting: 8 bytes for the low-latency channel's check
// key "UvekCheckKey", 4 for every other name.
size_t DriverSettingBytes(const std::string& name);

const char* UsageText();

}  // namespace cardhost
