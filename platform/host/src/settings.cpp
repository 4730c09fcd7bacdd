// The card host's settings file and command line.
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>
#include <fstream>

namespace cardhost {

namespace {

// Eight characters at most keep the number within 32 bits, so strtoul cannot overflow. A 0x prefix
// is accepted and counts towards the eight. `value` may be overwritten even when the result is
// false.
bool ParseHex(const std::string& text, unsigned long maximum, unsigned long* value) {
    if (text.empty() || text.size() > 8)
        return false;
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 16);
    return *end == '\0' && *value <= maximum;
}

// The hex digits after `key` in `id`, up to the next '&' or the end.
std::string Field(const std::string& id, const std::string& key) {
    // A missing key gives an empty string, which ParseHex rejects; that is what makes a field
    // mandatory for ParseHardwareId.
    const size_t at = id.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    // Without a later '&' find returns npos, and the count is then larger than what remains, so
    // substr takes the rest of the string.
    return id.substr(start, id.find('&', start) - start);
}

// Applies one setting, from the file or the command line alike. Success is judged by `error` being
// empty, so it must be empty on entry. A plain key given again replaces the earlier value, while
// usb-device and driver-setting append: entries on the command line join those of the file.
bool Apply(const std::string& key, const std::string& value, HostSettings* settings, std::string* error) {
    unsigned long number = 0;
    // Replaces the whole PCI identity, the subsystem id included, so a board setting has effect
    // only if it comes after this one.
    if (key == "hardware-id") {
        if (!ParseHardwareId(value, &settings->pci))
            *error = "bad hardware id: " + value;
    } else if (key == "board") {
        if (ParseHex(value, 0xFFFF, &number))
            settings->pci.SubsystemId = USHORT(number);
        else
            *error = "bad board id: " + value;
    } else if (key == "prefix") {
        settings->prefix = value;
    } else if (key == "run-dir") {
        settings->runDir = value;
    } else if (key == "port") {
        char* end = nullptr;
        number = std::strtoul(value.c_str(), &end, 10);
        // 0 passes and asks for an ephemeral port. The end check refuses trailing text such as
        // "80x".
        if (value.empty() || *end != '\0' || number > 65535)
            *error = "bad port: " + value;
        else
            settings->port = unsigned(number);
    } else if (key == "max-clients") {
        char* end = nullptr;
        number = std::strtoul(value.c_str(), &end, 10);
        // 0 is refused here, unlike for the port, since a host with that limit would turn every
        // client away.
        if (value.empty() || *end != '\0' || number == 0 || number > 4096)
            *error = "bad max-clients (1 to 4096): " + value;
        else
            settings->maxClients = unsigned(number);
    } else if (key == "played-wav") {
        settings->playedWav = value;
    } else if (key == "spdif-out") {
        settings->spdifOut = value;
    } else if (key == "capture-source") {
        settings->captureSource = value;
    } else if (key == "kernel-version") {
        // MAJOR.MINOR.BUILD, each decimal.
        std::array<ULONG, 3> parts{};
        // For "6.1.7601" the rounds read 6 and 1, each stopped by a dot, then 7601, stopped by the
        // end of the string. "6.1" fails in the second round, which finds the end where a dot is
        // due.
        const char* at = value.c_str();
        bool good = !value.empty();
        for (size_t i = 0; i < parts.size() && good; ++i) {
            char* end = nullptr;
            const unsigned long part = std::strtoul(at, &end, 10);
            // `end != at` demands at least one digit, and the sign is checked because strtoul
            // would accept a minus and wrap the number.
            good = end != at && *at != '-' && part <= 0xFFFF && *end == (i + 1 < parts.size() ? '.' : '\0');
            parts[i] = ULONG(part);
            // After the last part this points past the terminator, but the loop has ended by then
            // and it is not read.
            at = end + 1;
        }
        if (!good)
            *error = "bad kernel-version (MAJOR.MINOR.BUILD): " + value;
        else
            settings->kernelVersion = parts;
    } else if (key == "usb-device") {
        UsbDeviceConfig device;
        if (ParseUsbDevice(value, &device))
            settings->usbDevices.push_back(device);
        else
            *error = "bad usb-device (w1|w2:VID:PID): " + value;
    } else if (key == "clock") {
        if (value == "wall" || value == "stepped")
            settings->steppedClock = value == "stepped";
        else
            *error = "bad clock (wall or stepped): " + value;
    } else if (key == "driver-setting") {
        // NAME:VALUE, the value decimal or 0x-prefixed hex.
        const size_t colon = value.rfind(':');
        // Splits at the last colon, so a name may itself contain colons.
        char* end = nullptr;
        const std::string number = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        const std::string name = colon == std::string::npos ? std::string() : value.substr(0, colon);
        // The name decides the width, and with it the largest value accepted: 4294967296 fits an
        // 8-byte setting and is refused for a 4-byte one.
        const unsigned long long largest = DriverSettingBytes(name) == 8 ? ~0ull : 0xFFFFFFFFull;
        // strtoull sets errno on overflow but does not clear it. Its overflow result is also the
        // largest valid 8-byte value, so errno is what tells the two apart.
        errno = 0;
        const unsigned long long parsed = std::strtoull(number.c_str(), &end, 0);
        // A leading minus has to be refused by hand: strtoull would turn "-1" into the largest
        // 64-bit number, which passes the limit of an 8-byte setting.
        if (name.empty() || number.empty() || *end != '\0' || errno == ERANGE || parsed > largest || number[0] == '-')
            *error = "bad driver-setting (NAME:VALUE): " + value;
        else
            settings->driverSettings.emplace_back(name, uint64_t(parsed));
    } else {
        *error = "unknown setting: " + key;
    }
    return error->empty();
}

// Stops at the first bad line; settings from the lines before it stay applied.
bool ReadFile(const std::string& path, HostSettings* settings, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = "cannot read settings file " + path;
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        // The comment is cut before anything else is looked at, so a value cannot contain '#'.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        // Also removes the '\r' of files with Windows line ends. Blanks at the start or around '='
        // are kept: "port = 1" has the key "port ", which is unknown.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        // The first '=' separates, so the value may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // The switches stand alone on their line; with an '=' they would go to Apply, which
            // does not know them.
            if (line == "test-driver") {
                settings->testDriver = true;
                continue;
            }
            if (line == "test-hooks") {
                settings->testHooks = true;
                continue;
            }
            *error = "bad settings line: " + line;
            return false;
        }
        if (!Apply(line.substr(0, eq), line.substr(eq + 1), settings, error))
            return false;
    }
    return true;
}

}  // namespace

// VEN_, DEV_ and SUBSYS_ must be present; a missing REV_ means revision 0. `pci` is written only
// after every field has parsed, so a bad id leaves it as it was.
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
    // The subsystem id is the upper half and its vendor the lower: SUBSYS_A1011234 gives id A101
    // and vendor 1234.
    pci->SubsystemId = USHORT(subsystem >> 16);
    pci->SubsystemVendorId = USHORT(subsystem & 0xFFFF);
    pci->Revision = UCHAR(revision);
    return true;
}

// Goes through the arguments twice, first for settings files alone and then for the rest, so the
// command line wins wherever --settings stands in it. The switches can only be turned on: nothing
// on the command line undoes test-hooks from a file.
bool ParseSettings(const std::vector<std::string>& args, HostSettings* settings, std::string* error) {
    // The settings file first, so the command line overrides it.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--settings" && !ReadFile(args[i + 1], settings, error))
            return false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--test-driver") {
            settings->testDriver = true;
            continue;
        }
        if (arg == "--test-hooks") {
            settings->testHooks = true;
            continue;
        }
        if (arg == "--describe") {
            settings->describe = true;
            continue;
        }
        // Every option from here on takes a value, so one standing last is an error. That also
        // catches a final --settings, which the first pass does not look at.
        if (arg.rfind("--", 0) != 0 || i + 1 >= args.size()) {
            *error = "unexpected argument: " + arg;
            return false;
        }
        // Takes the next argument whatever it looks like, even if it starts with "--".
        const std::string value = args[++i];
        // Already read in the first pass; only its value had to be stepped over.
        if (arg == "--settings")
            continue;
        if (!Apply(arg.substr(2), value, settings, error))
            return false;
    }
    // Checked after both passes, because the clock and the hooks may be set in either source and
    // in any order.
    if (settings->steppedClock && !settings->testHooks) {
        *error = "the stepped clock moves only by machine requests: it needs test-hooks";
        return false;
    }
    return true;
}

// Apply sizes its limit by this, so "uvekcheckkey" may also take a 64-bit value.
size_t DriverSettingBytes(const std::string& name) {
    // Registry value names compare without case.
    return strcasecmp(name.c_str(), "UvekCheckKey") == 0 ? 8 : 4;
}

// Returns a string literal, which the caller must not free. The levels follow from the amplitudes:
// half of full scale is 20*log10(0.5) = -6.0 dB and a sine's rms lies 3.0 dB lower, at -9.0; a
// quarter is -12.0 dB and the rms of uniform noise lies 4.8 dB lower, at -16.8. Change them
// together with the generators.
const char* UsageText() {
    return "usage: cardhost --help | cardhost [--settings FILE] [--hardware-id PCI\\VEN_..&DEV_..&SUBSYS_..&REV_..] "
           "[--board SUBSYSID]\n"
           "                [--prefix WINEPREFIX] [--run-dir DIR] [--port N] [--max-clients N] [--test-driver]\n"
           "                [--played-wav FILE] [--spdif-out FILE] [--capture-source "
           "silence|tone:HZ|noise:SEED|loopback|wav:PATH]\n"
           "                [--test-hooks] [--driver-setting NAME:VALUE] [--kernel-version MAJOR.MINOR.BUILD]\n"
           "                [--usb-device w1|w2:VID:PID]... [--clock wall|stepped] [--describe]\n"
           "  --capture-source feeds every capture channel the same: tone:HZ a sine at half of full scale\n"
           "  (-6.0 dBFS peak, -9.0 dBFS rms); noise:SEED uniform noise within a quarter of full scale\n"
           "  (-12.0 dBFS peak, -16.8 dBFS rms); wav:PATH the file's samples, looped; loopback what\n"
           "  channel 0 plays, converted to the recording's rate.\n";
}

}  // namespace cardhost
