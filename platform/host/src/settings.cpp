// The card host's settings file and command line.
#include "settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "card/board.h"
#include "card/dma.h"

namespace cardhost {

namespace {

// The options that take a value, as keys of Apply (and --settings).
const char* const kValueOptions[] = {"settings", "hardware-id",    "board",      "prefix",    "run-dir",
                                     "port",     "max-clients",    "played-wav", "spdif-out", "capture-source",
                                     "log",      "kernel-version", "usb-device", "clock",     "driver-setting"};

// Digits alone, decimal or hex.
bool AllDigits(const std::string& text, bool hex) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
        const int code = static_cast<unsigned char>(c);
        return (hex ? std::isxdigit(code) : std::isdigit(code)) != 0;
    });
}

bool ParseHex(const std::string& text, unsigned long maximum, unsigned long* value) {
    if (text.size() > 8 || !AllDigits(text, true))
        return false;
    *value = std::strtoul(text.c_str(), nullptr, 16);
    return *value <= maximum;
}

// A whole number written out in decimal digits (or in hex after "0x" where
// `hex` allows it): no sign, space, fraction or exponent.
bool ParseWhole(const std::string& text, unsigned long long maximum, unsigned long long* value, bool hex = false) {
    const bool prefixed = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    if (!AllDigits(digits, prefixed))
        return false;
    errno = 0;
    *value = std::strtoull(digits.c_str(), nullptr, prefixed ? 16 : 10);
    return errno != ERANGE && *value <= maximum;
}

// The hex digits after `key` in `id`, up to the next '&' or the end.
std::string Field(const std::string& id, const std::string& key) {
    const size_t at = id.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    return id.substr(start, id.find('&', start) - start);
}

std::string BoardName(USHORT id) {
    char name[8];
    std::snprintf(name, sizeof(name), "%04X", unsigned(id));
    return name;
}

// The boards the table knows under the identity's subsystem vendor.
std::string BoardList(USHORT subsystemVendorId) {
    std::vector<USHORT> ids = card::BoardSubsystemIds(subsystemVendorId);
    std::sort(ids.begin(), ids.end());
    std::string list;
    for (USHORT id : ids) {
        if (!list.empty())
            list += ' ';
        list += BoardName(id);
    }
    return list;
}

// A WAV file the card can record from: it exists, can be read and starts as
// a WAV file does ("RIFF" or "RF64", then "WAVE").
bool CheckWavFile(const std::string& path, std::string* problem) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        *problem = "no such file";
        return false;
    }
    if (!std::filesystem::is_regular_file(path, error)) {
        *problem = "not a file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    char header[12] = {};
    if (!file) {
        *problem = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    file.read(header, sizeof(header));
    const std::string riff(header, 4);
    if (file.gcount() != sizeof(header) || (riff != "RIFF" && riff != "RF64") || std::string(header + 8, 4) != "WAVE") {
        *problem = "not a WAV file";
        return false;
    }
    return true;
}

// `where` names the value in a refusal: "--board" on the command line,
// "board (settings file F)" from a file.
bool Apply(const std::string& key, const std::string& value, const std::string& where, HostSettings* settings,
           std::string* error) {
    unsigned long number = 0;
    unsigned long long whole = 0;
    // Every refusal: the option, its value and why.
    auto refuse = [&](const std::string& why) { *error = where + " " + value + ": " + why; };
    if (key == "hardware-id") {
        if (!ParseHardwareId(value, &settings->pci))
            refuse("not a hardware id (PCI\\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss[&REV_rr])");
    } else if (key == "board") {
        const std::vector<USHORT> boards = card::BoardSubsystemIds(settings->pci.SubsystemVendorId);
        if (value.size() == 4 && ParseHex(value, 0xFFFF, &number) &&
            std::find(boards.begin(), boards.end(), USHORT(number)) != boards.end())
            settings->pci.SubsystemId = USHORT(number);
        else
            refuse("no such board (the boards: " + BoardList(settings->pci.SubsystemVendorId) + ")");
    } else if (key == "prefix") {
        settings->prefix = value;
    } else if (key == "run-dir") {
        settings->runDir = value;
    } else if (key == "port") {
        if (ParseWhole(value, 65535, &whole))
            settings->port = unsigned(whole);
        else
            refuse("not a port (a whole number from 0 to 65535; 0: any free port)");
    } else if (key == "max-clients") {
        if (ParseWhole(value, 4096, &whole) && whole != 0)
            settings->maxClients = unsigned(whole);
        else
            refuse("not a whole number from 1 to 4096");
    } else if (key == "log") {
        settings->log = value;
    } else if (key == "played-wav") {
        settings->playedWav = value;
    } else if (key == "spdif-out") {
        settings->spdifOut = value;
    } else if (key == "capture-source") {
        std::string problem;
        if (CheckCaptureSource(value, &problem))
            settings->captureSource = value;
        else
            refuse(problem);
    } else if (key == "kernel-version") {
        // MAJOR.MINOR.BUILD, each decimal.
        std::array<ULONG, 3> parts{};
        size_t at = 0;
        bool good = true;
        for (size_t i = 0; i < parts.size() && good; ++i) {
            const size_t dot = i + 1 < parts.size() ? value.find('.', at) : value.size();
            good = dot != std::string::npos && ParseWhole(value.substr(at, dot - at), 0xFFFF, &whole);
            parts[i] = ULONG(whole);
            at = dot + 1;
        }
        if (good)
            settings->kernelVersion = parts;
        else
            refuse("not a version (MAJOR.MINOR.BUILD, each a whole number up to 65535)");
    } else if (key == "usb-device") {
        UsbDeviceConfig device;
        if (ParseUsbDevice(value, &device))
            settings->usbDevices.push_back(device);
        else
            refuse("not a USB device (w1|w2:VID:PID, the ids in hex)");
    } else if (key == "clock") {
        if (value == "wall" || value == "stepped")
            settings->steppedClock = value == "stepped";
        else
            refuse("not a clock (wall or stepped)");
    } else if (key == "driver-setting") {
        // NAME:VALUE, the value decimal or 0x-prefixed hex.
        const size_t colon = value.rfind(':');
        const std::string name = colon == std::string::npos ? std::string() : value.substr(0, colon);
        const unsigned long long largest = DriverSettingBytes(name) == 8 ? ~0ull : 0xFFFFFFFFull;
        if (!name.empty() && ParseWhole(value.substr(colon + 1), largest, &whole, true))
            settings->driverSettings.emplace_back(name, uint64_t(whole));
        else
            refuse("not NAME:VALUE (the value a whole number, decimal or 0x hex, of " +
                   std::to_string(DriverSettingBytes(name)) + " bytes)");
    } else {
        *error = where + ": no such option (cardhost --help lists them)";
    }
    return error->empty();
}

bool ReadFile(const std::string& path, HostSettings* settings, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = "--settings " + path + ": cannot be read";
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (line == "test-driver") {
                settings->testDriver = true;
                continue;
            }
            if (line == "test-hooks") {
                settings->testHooks = true;
                continue;
            }
            *error = "--settings " + path + ": bad line: " + line;
            return false;
        }
        const std::string key = line.substr(0, eq);
        if (!Apply(key, line.substr(eq + 1), key + " (settings file " + path + ")", settings, error))
            return false;
    }
    return true;
}

}  // namespace

bool CheckCaptureSource(const std::string& spec, std::string* problem, bool channelLoopback) {
    const size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    const std::string argument = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
    unsigned long long whole = 0;
    if ((kind == "silence" || kind == "loopback") && colon == std::string::npos)
        return true;
    if (kind == "loopback" && channelLoopback) {
        if (ParseWhole(argument, 0xFFFFFFFF, &whole))
            return true;
        *problem = "the loopback's playback channel is a whole number";
        return false;
    }
    if (kind == "tone" && colon != std::string::npos) {
        // A sine above half the rate a channel records at folds back: the
        // card's top rate carries up to just under half of it.
        const ULONG carried = card::RateFromCode(7) / 2 - 1;
        if (ParseWhole(argument, carried, &whole) && whole != 0)
            return true;
        *problem = "the tone's frequency is a whole number of Hz from 1 to " + std::to_string(carried) +
                   " (under half the card's top recording rate, " + std::to_string(card::RateFromCode(7)) + " Hz)";
        return false;
    }
    if (kind == "noise" && colon != std::string::npos) {
        if (ParseWhole(argument, 0xFFFFFFFF, &whole, true))
            return true;
        *problem = "the noise's seed is a whole number from 0 to 4294967295 (decimal or 0x hex)";
        return false;
    }
    if (kind == "wav" && !argument.empty())
        return CheckWavFile(argument, problem);
    *problem = "not a capture source (silence, tone:HZ, noise:SEED, loopback or wav:FILE)";
    return false;
}

bool ParseHardwareId(const std::string& id, card::PciIdentity* pci) {
    if (id.rfind("PCI\\", 0) != 0)
        return false;
    unsigned long vendor = 0, device = 0, subsystem = 0, revision = 0;
    if (!ParseHex(Field(id, "VEN_"), 0xFFFF, &vendor) || !ParseHex(Field(id, "DEV_"), 0xFFFF, &device) ||
        !ParseHex(Field(id, "SUBSYS_"), 0xFFFFFFFF, &subsystem))
        return false;
    const std::string rev = Field(id, "REV_");
    if (!rev.empty() && !ParseHex(rev, 0xFF, &revision))
        return false;
    pci->VendorId = USHORT(vendor);
    pci->DeviceId = USHORT(device);
    pci->SubsystemId = USHORT(subsystem >> 16);
    pci->SubsystemVendorId = USHORT(subsystem & 0xFFFF);
    pci->Revision = UCHAR(revision);
    return true;
}

bool ParseSettings(const std::vector<std::string>& args, HostSettings* settings, std::string* error) {
    // The settings file first, so the command line overrides it.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--settings" && !ReadFile(args[i + 1], settings, error))
            return false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The options that take no value.
        bool* flag = arg == "--test-driver"  ? &settings->testDriver
                     : arg == "--test-hooks" ? &settings->testHooks
                     : arg == "--describe"   ? &settings->describe
                     : arg == "--check"      ? &settings->check
                                             : nullptr;
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            *error = arg + ": not an option (cardhost --help lists them)";
            return false;
        }
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg.substr(2)) == std::end(kValueOptions)) {
            *error = arg + ": no such option (cardhost --help lists them)";
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = arg + ": needs a value";
            return false;
        }
        const std::string value = args[++i];
        if (arg == "--settings")
            continue;
        if (!Apply(arg.substr(2), value, arg, settings, error))
            return false;
    }
    if (settings->steppedClock && !settings->testHooks) {
        *error = "--clock stepped: the stepped clock moves only by machine requests: it needs --test-hooks";
        return false;
    }
    return true;
}

size_t DriverSettingBytes(const std::string& name) {
    // Registry value names compare without case.
    return strcasecmp(name.c_str(), "UvekCheckKey") == 0 ? 8 : 4;
}

const char* UsageText() {
    return "usage: cardhost [OPTION VALUE]... [--test-driver] [--test-hooks] [--describe] [--check] | cardhost --help\n"
           "  --board ID             the card's board, by subsystem id: A101 (the default) A102 A103 A104 A105 A106\n"
           "                         A107 A108 A109 A10A A10B A10C A10D A10E A10F A110. A101 and A102 carry the\n"
           "                         karaoke DSP; A102 has no back output pair (three output jacks to A101's four)\n"
           "                         and alone takes the DSP equaliser's value code; A101 alone switches its\n"
           "                         speaker relay\n"
           "  --hardware-id ID       the whole PCI identity: PCI\\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss[&REV_rr]\n"
           "  --capture-source SRC   what every capture channel records: silence (the default); tone:HZ, a sine at\n"
           "                         half of full scale (-6.0 dBFS peak, -9.0 dBFS rms), HZ 1 to 95999; noise:SEED,\n"
           "                         uniform noise within a quarter of full scale (-12.0 dBFS peak, -16.8 dBFS\n"
           "                         rms), the same SEED the same samples; loopback, what channel 0 plays,\n"
           "                         converted to the recording's rate; wav:FILE, a WAV file's samples, looped\n"
           "  --played-wav FILE      appends what channel 0 plays to a WAV file\n"
           "  --spdif-out FILE       writes what the S/PDIF transmitter sends, raw 16-bit stereo\n"
           "  --driver-setting N:V   a value under the driver's Settings key (repeatable; decimal or 0x hex)\n"
           "  --kernel-version M.m.B the system version the driver is told (default 6.1.7601)\n"
           "  --usb-device w1|w2:VID:PID  a USB device of the maker with its HID chip (repeatable)\n"
           "  --prefix DIR           the Wine prefix whose drive_c is the machine's C: drive\n"
           "  --run-dir DIR          where the secret and port files go (clients find the host there)\n"
           "  --port N               the loopback port (0, the default: any free one)\n"
           "  --max-clients N        connections served at once (1 to 4096, default 64)\n"
           "  --log FILE             the driver's log and the clients coming and going go to FILE, not here\n"
           "  --settings FILE        the same keys, one key=value a line; the command line wins\n"
           "  --clock wall|stepped   stepped: the machine's time moves only by machine requests (needs --test-hooks)\n"
           "  --test-driver          the small test driver instead of TiveoX\n"
           "  --test-hooks           serve machine requests (plug jacks, read the DSP, the played signal, ...)\n"
           "  --describe             print what an installation of the driver records, then exit\n"
           "  --check                check the options, then exit without starting the machine\n"
           "On every board the driver registers its analog pair (aa_topology, aa_wave), its digital pair\n"
           "(ab_topology, ab_wave) and the MIDI port (uart); the converter pair (cp_topology, cp_wave) only with\n"
           "--driver-setting ConvMiniport:1, the wave-in pair (wi_topology, wi_wave) only with\n"
           "--driver-setting WaveInMiniport:1.\n";
}

}  // namespace cardhost
