// The Sound Mapper values and interface friendly names, read and written in
// the registry.
#include "mixer/preferred.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Keeps the user's preferred playback and recording device names in the Sound Mapper key, along
// with a count gathered from the machine's audio keys, and looks up the friendly name of a device
// interface. Writing a name leads from AccessPreferredDevice through EnsureSoundMapperKey to
// UpdatePreferredDeviceCount, so the count is refreshed after each change. Only
// EnsureSoundMapperKey creates the key; the other two fail if it is missing, so it must run first
// for a user who has none. GetInterfaceFriendlyName stands apart and only reads.
constexpr char kAudioClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr char kSetupPreferredKey[] = "SYSTEM\\CurrentControlSet\\Control\\MediaResources\\SetupPreferredAudioDevices";
constexpr char kCountValue[] = "SetupPreferredAudioDevicesCount";
constexpr char kTopologyClassesKey[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{dda54a40-1e4c-11d1-a050-405705c10000}\\";
constexpr DWORD kDeviceNameBytes = 260;
constexpr DWORD kFriendlyNameBytes = 256;

// Raises *count to the key's preferred-device count, when it holds a larger one.
void TakeLargerCount(HKEY key, DWORD* count) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    // A missing value, one larger than a DWORD or one of another type leaves *count alone. Since
    // the count only grows, calling this on several keys yields their maximum: 2, 5 and 3 give 5.
    if (RegQueryValueExA(key, kCountValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) == ERROR_SUCCESS &&
        type == REG_DWORD) {
        *count = std::max(*count, value);
    }
}

void WriteText(HKEY key, const char* name, const char* text) {
    // Written without the terminating NUL, as the system's own control panel does.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text)));
}

}  // namespace

BOOL UpdatePreferredDeviceCount() {
    DWORD count = 0;
    HKEY classKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAudioClassKey, 0, KEY_READ, &classKey) == ERROR_SUCCESS) {
        char name[256];
        for (DWORD i = 0;; ++i) {
            // RegEnumKeyExA replaces the length with that of the name it returned, so it must be
            // reset for each subkey or a longer name would no longer fit.
            DWORD length = sizeof(name);
            if (RegEnumKeyExA(classKey, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            HKEY sub = nullptr;
            // A subkey that can't be opened is skipped, and the enumeration goes on.
            if (RegOpenKeyExA(classKey, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
                TakeLargerCount(sub, &count);
                RegCloseKey(sub);
            }
        }
        RegCloseKey(classKey);
    }
    HKEY setupKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupPreferredKey, 0, KEY_READ, &setupKey) == ERROR_SUCCESS) {
        TakeLargerCount(setupKey, &count);
        RegCloseKey(setupKey);
    }
    HKEY mapper = nullptr;
    // Opened, not created: without the key the result is FALSE and nothing is written.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, KEY_SET_VALUE, &mapper) != ERROR_SUCCESS) {
        return FALSE;
    }
    LSTATUS status = RegSetValueExA(mapper, kCountValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&count), sizeof(count));
    RegCloseKey(mapper);
    return status == ERROR_SUCCESS;
}

BOOL EnsureSoundMapperKey(const char* playback, const char* record) {
    HKEY mapper = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &mapper,
                        &disposition) == ERROR_SUCCESS) {
        // The call above also succeeds for an existing key, and only the disposition tells the two
        // apart. Without this test the user's own choices would be overwritten on each call.
        if (disposition == REG_CREATED_NEW_KEY) {
            DWORD preferredOnly = 0;
            RegSetValueExA(mapper, "PreferredOnly", 0, REG_DWORD, reinterpret_cast<BYTE*>(&preferredOnly),
                           sizeof(preferredOnly));
            if (playback != nullptr && playback[0] != '\0') {
                WriteText(mapper, "Playback", playback);
            }
            if (record != nullptr && record[0] != '\0') {
                WriteText(mapper, "Record", record);
            }
        }
        RegCloseKey(mapper);
    }
    // The result is that of the count update, which also fails if the key could not be created.
    return UpdatePreferredDeviceCount();
}

BOOL AccessPreferredDevice(BOOL write, BOOL playback, char* text) {
    if (text == nullptr) {
        return FALSE;
    }
    const char* name = playback ? "Playback" : "Record";
    HKEY mapper = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, KEY_READ | KEY_SET_VALUE, &mapper) != ERROR_SUCCESS) {
        return FALSE;
    }
    BOOL ok = FALSE;
    if (write) {
        WriteText(mapper, name, text);
        RegCloseKey(mapper);
        // The key exists at this point, so the names passed are not used and the call only
        // refreshes the count.
        EnsureSoundMapperKey(text, text);
        return TRUE;
    }
    char value[kDeviceNameBytes] = {};
    DWORD type = 0;
    // At most 259 bytes are read into a zeroed buffer, so the last byte stays 0 and the text is
    // terminated even when stored without a NUL. A longer value makes the query fail.
    DWORD bytes = sizeof(value) - 1;  // room for the terminator the value may lack
    if (RegQueryValueExA(mapper, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // The whole 260 bytes are copied, so `text` must be that large even for a short name. It
        // is untouched when the read fails.
        std::memcpy(text, value, kDeviceNameBytes);
        ok = TRUE;
    }
    RegCloseKey(mapper);
    return ok;
}

BOOL GetInterfaceFriendlyName(const LxDevicePathRecord* record, char* buffer) {
    if (record == nullptr || buffer == nullptr) {
        return FALSE;
    }
    // The length is bounded by the field's size, so a path that fills it without a terminator is
    // not read past its end.
    std::string path(record->DevicePath, strnlen(record->DevicePath, sizeof(record->DevicePath)));
    size_t lastSlash = path.find_last_of('\\');
    // Requires the "\\?\" prefix and a further backslash after it. In "\\?\x#y\ref" the last one
    // is at index 7, so the part taken from index 4 is 4 characters long, "x#y\", with its
    // backslash kept.
    if (path.size() < 4 || path.compare(0, 4, "\\\\?\\") != 0 || lastSlash == std::string::npos || lastSlash < 4) {
        return FALSE;
    }
    // "\\?\x#y\ref" names the key "##?#x#y\#ref\Device Parameters".
    std::string key = "##?#" + path.substr(4, lastSlash + 1 - 4) + "#" + path.substr(lastSlash + 1);
    key = kTopologyClassesKey + key + "\\Device Parameters";
    HKEY parameters = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &parameters) != ERROR_SUCCESS) {
        return FALSE;
    }
    std::string name(kFriendlyNameBytes, '\0');
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(name.size());
    LSTATUS status =
        RegQueryValueExA(parameters, "FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(name.data()), &bytes);
    RegCloseKey(parameters);
    if (status != ERROR_SUCCESS || type != REG_SZ || bytes > kFriendlyNameBytes) {
        return FALSE;
    }
    // `buffer` needs 256 bytes and may already be filled when the check below returns FALSE.
    std::memcpy(buffer, name.data(), bytes);
    // The stored text may or may not include its NUL. Three bytes "Mic" get one at index 3, a
    // value of 256 bytes passes only if its last byte is the NUL, and an empty value becomes an
    // empty string.
    if (bytes == 0 || buffer[bytes - 1] != '\0') {
        if (bytes == kFriendlyNameBytes) {
            return FALSE;  // no room left for the terminator
        }
        buffer[bytes] = '\0';
    }
    return TRUE;
}
