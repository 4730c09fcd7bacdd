// The wireless configuration record and the reader of the receivers' XML
// user data. Every read stays inside the text it was given; every value is
// taken through a bounded scratch text and cut to its field.
#include "zephondata.h"

#include "zephontable.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

namespace {

ZephonUserData g_userData;

// Known element names; the reader uses some of them.
enum XmlTag {
    TAG_IP_ADDRESS = 0,
    TAG_SUBNET_MASK,
    TAG_GATEWAY_ADDRESS,
    TAG_DNS_SERVER,
    TAG_DHCP_CLIENT,
    TAG_AP_MODE,
    TAG_DEVICE_NAME,
    TAG_SSID,
    TAG_CONNECTION_TYPE,
    TAG_BSSID,
    TAG_ENCRYPTION,
    TAG_CHANNEL,
    TAG_SIGNAL_STRENGTH,
    TAG_MAX_SUPPORT_RATE,
    TAG_SYSTEM_SECTION,
    TAG_WIRELESS_SECTION,
    TAG_AUTHENTICATION,
    TAG_NETWORK_KEY,
    TAG_DEVICE,
    TAG_MANUFACTURER,
    TAG_MODEL_NAME,
    TAG_SERIAL_NUMBER,
    TAG_FIRMWARE_VERSION,
    TAG_DEVICE_TYPE,
    TAG_WLAN_LIST,
    TAG_WLAN,
    TAG_STATUS,
    TAG_STATE,
    TAG_USER_NAME,
    TAG_USER_PASSWORD,
    TAG_VIRNPLAY_VERSION,
    TAG_DISCOVERY_REQUEST,
    TAG_TRANSACTION_ID,
    TAG_DISCOVERY_RESPONSE,
    TAG_HARDWARE_ID,
};

constexpr const char* kTagNames[] = {
    "ip_address",       "subnet_mask",
    "gateway_address",  "dns_server",
    "dhcp_client",      "ap_mode",
    "device_name",      "ssid",
    "connection_type",  "bssid",
    "encryption",       "channel",
    "signal_strength",  "max_support_rate",
    "system_section",   "wireless_section",
    "authentication",   "network_key",
    "device",           "manufacturer",
    "model_name",       "serial_number",
    "firmware_version", "device_type",
    "wlan_list",        "wlan",
    "status",           "state",
    "user_name",        "user_password",
    "virnplay_version", "discovery_request",
    "transaction_id",   "discovery_response",
    "hardware_id",
};

struct CodeName {
    const char* text;
    DWORD code;
};

constexpr CodeName kEncryptions[] = {{"none", 0}, {"WEP", 1}, {"TKIP", 2}, {"AES", 3}, {"TKIP/AES", 4}};
constexpr CodeName kAuthentications[] = {{"open", 0},     {"shared", 1},        {"WPA", 2},     {"WPAPSK", 3},
                                         {"WPA-NONE", 4}, {"WPA2", 5},          {"WPA2PSK", 6}, {"WPA/WPA2", 7},
                                         {"auto", 9},     {"WPAPSK/WPA2PSK", 8}};

// The opening tag "<name" where a tag name ends there ("<wlan" is not
// found in "<wlan_list>"), searching text from `from`.
size_t FindOpening(std::string_view text, XmlTag tag, size_t from) {
    const std::string_view name = kTagNames[tag];
    for (size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (text.substr(at + 1, name.size()) != name) {
            continue;
        }
        const size_t after = at + 1 + name.size();
        if (after < text.size() && (text[after] == '>' || text[after] == ' ' || text[after] == '\t' ||
                                    text[after] == '\r' || text[after] == '\n' || text[after] == '/')) {
            return at;
        }
    }
    return std::string_view::npos;
}

size_t FindClosing(std::string_view text, XmlTag tag, size_t from) {
    const std::string_view name = kTagNames[tag];
    for (size_t at = text.find("</", from); at != std::string_view::npos; at = text.find("</", at + 1)) {
        if (text.substr(at + 2, name.size()) == name && text.substr(at + 2 + name.size(), 1) == ">") {
            return at;
        }
    }
    return std::string_view::npos;
}

// The value of the first element `tag` in text into the scratch text: -1
// when a tag or its ">" is missing or the value does not fit the scratch,
// else its length.
int ExtractXmlElement(std::string_view text, XmlTag tag) {
    char* scratch = g_userData.scratch;
    scratch[0] = 0;
    const size_t open = FindOpening(text, tag, 0);
    if (open == std::string_view::npos) {
        return -1;
    }
    const size_t gt = text.find('>', open);
    if (gt == std::string_view::npos) {
        return -1;
    }
    const size_t close = FindClosing(text, tag, gt + 1);
    if (close == std::string_view::npos) {
        return -1;
    }
    const size_t length = close - (gt + 1);
    if (length > ZEPHON_SCRATCH_CHARS) {
        return -1;
    }
    std::memcpy(scratch, text.data() + gt + 1, length);
    scratch[length] = 0;
    return int(length);
}

template <size_t N>
void StoreText(char (&field)[N], const char* value) {
    const size_t n = strnlen(value, N - 1);
    std::memcpy(field, value, n);
    field[n] = 0;
}

bool LookUp(const CodeName* table, size_t count, const char* text, DWORD* code) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].text, text) == 0) {
            *code = table[i].code;
            return true;
        }
    }
    return false;
}

template <size_t N>
bool ExtractInto(std::string_view text, XmlTag tag, char (&field)[N]) {
    if (ExtractXmlElement(text, tag) < 0) {
        return false;
    }
    StoreText(field, g_userData.scratch);
    return true;
}

bool ParseSystemSection(std::string_view text) {
    ZephonUserData& d = g_userData;
    const size_t start = FindOpening(text, TAG_SYSTEM_SECTION, 0);
    const size_t end = FindClosing(text, TAG_SYSTEM_SECTION, start);
    const std::string_view section = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!ExtractInto(section, TAG_USER_NAME, d.userName)) {
        return false;
    }
    StoreText(d.userName2, d.scratch);
    if (!ExtractInto(section, TAG_USER_PASSWORD, d.userPassword)) {
        return false;
    }
    StoreText(d.userPassword2, d.scratch);
    if (!ExtractInto(section, TAG_IP_ADDRESS, d.ipAddress) || !ExtractInto(section, TAG_SUBNET_MASK, d.subnetMask) ||
        !ExtractInto(section, TAG_GATEWAY_ADDRESS, d.gatewayAddress) ||
        !ExtractInto(section, TAG_DNS_SERVER, d.dnsServer)) {
        return false;
    }
    if (ExtractXmlElement(section, TAG_DHCP_CLIENT) < 0) {
        return false;
    }
    d.dhcpClient = std::strcmp(d.scratch, "1") == 0 ? 1 : 0;
    if (!ExtractInto(section, TAG_DEVICE_NAME, d.deviceName) || ExtractXmlElement(section, TAG_AP_MODE) < 0) {
        return false;
    }
    d.apMode = std::strcmp(d.scratch, "ap") == 0 ? 0 : 1;
    if (end == std::string_view::npos) {
        return true;
    }
    // The wireless section after the system section.
    const size_t wireless = FindOpening(text, TAG_WIRELESS_SECTION, end);
    if (wireless == std::string_view::npos) {
        return true;
    }
    const size_t wirelessEnd = FindClosing(text, TAG_WIRELESS_SECTION, wireless);
    const std::string_view w =
        text.substr(wireless, wirelessEnd == std::string_view::npos ? text.npos : wirelessEnd - wireless);
    if (!ExtractInto(w, TAG_SSID, d.ssid) || ExtractXmlElement(w, TAG_CONNECTION_TYPE) < 0) {
        return false;
    }
    d.infrastructure = std::strcmp(d.scratch, "ESS") == 0 ? 0 : 1;
    DWORD encryption = 0;
    if (ExtractXmlElement(w, TAG_ENCRYPTION) < 0 ||
        !LookUp(kEncryptions, std::size(kEncryptions), d.scratch, &encryption)) {
        return false;
    }
    d.encryption = encryption;
    if (ExtractXmlElement(w, TAG_AUTHENTICATION) < 0) {
        return false;
    }
    DWORD authentication = 0;
    // "WPA/WPA2" belongs to the site survey; another text leaves the code.
    if (std::strcmp(d.scratch, "WPA/WPA2") != 0 &&
        LookUp(kAuthentications, std::size(kAuthentications), d.scratch, &authentication)) {
        d.authentication = authentication;
    }
    if (d.encryption != 0 && !ExtractInto(w, TAG_NETWORK_KEY, d.networkKey)) {
        return false;
    }
    return true;
}

DWORD Decimal(const char* text) {
    return DWORD(std::strtoul(text, nullptr, 10));
}

bool ParseSiteSurveyXml(std::string_view text) {
    ZephonUserData& d = g_userData;
    const size_t list = FindOpening(text, TAG_WLAN_LIST, 0);
    d.networkCount = 0;
    size_t at = FindOpening(text, TAG_WLAN, list);
    while (at != std::string_view::npos) {
        const size_t end = FindClosing(text, TAG_WLAN, at);
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view one = text.substr(at, end - at);
        ZephonNetwork n = {};
        if (ExtractXmlElement(one, TAG_SSID) < 0) {
            return false;
        }
        StoreText(n.ssid, d.scratch);
        if (ExtractXmlElement(one, TAG_CONNECTION_TYPE) < 0) {
            return false;
        }
        n.infrastructure = std::strcmp(d.scratch, "ESS") == 0 ? 0 : 1;
        if (ExtractXmlElement(one, TAG_BSSID) < 0) {
            return false;
        }
        StoreText(n.bssid, d.scratch);
        if (ExtractXmlElement(one, TAG_AUTHENTICATION) >= 0 &&
            !LookUp(kAuthentications, std::size(kAuthentications), d.scratch, &n.authentication)) {
            return false;
        }
        if (ExtractXmlElement(one, TAG_ENCRYPTION) < 0 ||
            !LookUp(kEncryptions, 4, d.scratch, &n.encryption)) {  // "TKIP/AES" is not a survey value
            return false;
        }
        if (ExtractXmlElement(one, TAG_CHANNEL) < 0) {
            return false;
        }
        n.channel = Decimal(d.scratch);
        if (ExtractXmlElement(one, TAG_SIGNAL_STRENGTH) < 0) {
            return false;
        }
        n.signalStrength = Decimal(d.scratch);
        if (ExtractXmlElement(one, TAG_MAX_SUPPORT_RATE) < 0) {
            return false;
        }
        n.maxRate = Decimal(d.scratch);
        if (d.networkCount < ZEPHON_MAX_NETWORKS) {
            d.networks[d.networkCount++] = n;
        }
        at = FindOpening(text, TAG_WLAN, end);
    }
    return FindClosing(text, TAG_WLAN_LIST, list) != std::string_view::npos;
}

}  // namespace

ZephonUserData& TheZephonUserData() {
    return g_userData;
}

namespace {
std::atomic<ZEPHON_CLOCK> g_clock{nullptr};
// The published clock's view: mapped once and kept for the process's life,
// so no reader can race its unmapping.
std::atomic<const volatile DWORD*> g_published{nullptr};
std::mutex g_publishedLock;
}  // namespace

void SetZephonClock(ZEPHON_CLOCK clock) {
    g_clock = clock;
}

void BindPublishedZephonClock() {
    std::lock_guard<std::mutex> lock(g_publishedLock);
    if (g_published != nullptr) {
        return;
    }
    char name[64];
    std::snprintf(name, sizeof(name), ZEPHON_CLOCK_SECTION, GetCurrentProcessId());
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (section == nullptr) {
        return;
    }
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(DWORD));
    CloseHandle(section);
    if (view != nullptr) {
        g_published = static_cast<const volatile DWORD*>(view);
    }
}

DWORD ZephonNow() {
    const ZEPHON_CLOCK clock = g_clock;
    if (clock != nullptr) {
        return clock();
    }
    const volatile DWORD* published = g_published;
    return published != nullptr ? *published : GetTickCount();
}

ZephonReceiverTable& TheZephonReceiverTable() {
    static ZephonReceiverTable table;
    return table;
}

void SetZephonLastError(const char* text) {
    StoreText(g_userData.lastError, text);
}

BOOL SetExpectedLoginText(const char* name, const char* password) {
    if (name == nullptr || password == nullptr || strnlen(name, 32) >= 32 || strnlen(password, 32) >= 32) {
        SetZephonLastError("Length Error !");
        return FALSE;
    }
    StoreText(g_userData.expectedUserName, name);
    StoreText(g_userData.expectedPassword, password);
    return TRUE;
}

BOOL ParseUserData(const char* text, size_t length) {
    if (text == nullptr) {
        return FALSE;
    }
    const std::string_view xml(text, strnlen(text, length));
    if (xml.find("<?xml version") == std::string_view::npos) {
        return FALSE;
    }
    BOOL ok = TRUE;
    if (FindOpening(xml, TAG_SYSTEM_SECTION, 0) != std::string_view::npos && !ParseSystemSection(xml)) {
        ok = FALSE;
    }
    if (FindOpening(xml, TAG_WLAN_LIST, 0) != std::string_view::npos && !ParseSiteSurveyXml(xml)) {
        ok = FALSE;
    }
    return ok;
}
