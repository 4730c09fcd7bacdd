// The simulated machine the card host runs: clock, folders, card and driver.
#include "machine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <thread>

#include "connection.h"
#include "driverentry.h"
#include "ks.h"
#include "testdriver.h"
#include "uvek.h"
#include "wdk/iomgr_sim.h"
#include "wdk/sim.h"

namespace cardhost {

namespace {

// The DMA channel ids run up to this one (dma.h).
constexpr ULONG kLastChannelId = 8;
constexpr ULONG kPlaybackChannel = 0;
// D0 and D3 as the card's power control counts them.
constexpr ULONG kCardD0 = 1;
constexpr ULONG kCardD3 = 4;
// How often what was played goes to the played-signal files (100-ns units).
constexpr LONGLONG kPlayedPeriod = 2000000;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Display names of the pin and node name GUIDs the card's filters use, as an
// installation writes them under MediaCategories: the system's audio names
// and the driver's own.
struct MediaCategoryName {
    GUID Name;
    const char* Text;
};

const MediaCategoryName kMediaCategoryNames[] = {
    // The system's names.
    {{0x185FEDE3, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Master Volume"},
    {{0x185FEDE4, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Master Mute"},
    {{0x185FEDE5, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Wave"},
    {{0x185FEDE9, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "CD Audio"},
    {{0x185FEDEA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "CD Mute"},
    {{0x185FEDEC, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Line Mute"},
    {{0x185FEDED, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Microphone"},
    {{0x185FEDEE, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Microphone Mute"},
    {{0x185FEDEF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Recording Source"},
    {{0x185FEDF0, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "PC Speaker"},
    {{0x185FEDF1, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "PC Speaker Mute"},
    {{0x185FEDF4, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Line In"},
    {{0x185FEDF7, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Volume Control"},
    {{0x185FEDF9, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Line In"},
    {{0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Recording Control"},
    {{0x185FEDFC, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Aux"},
    {{0x185FEDFD, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Aux Mute"},
    {{0x00DFF078, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}}, "Mono Mix"},
    {{0x2BC31D6A, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}}, "Microphone Boost"},
    {{0x9B46E708, 0x992A, 0x11D2, {0xAC, 0x4D, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}}, "Video Volume"},
    {{0x9B46E709, 0x992A, 0x11D2, {0xAC, 0x4D, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}}, "Video Mute"},
    {{0x0A8C1A87, 0x42B0, 0x11D2, {0x95, 0xD2, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Phone Volume"},
    {{0x0A8C1A88, 0x42B0, 0x11D2, {0x95, 0xD2, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}}, "Phone Mute"},
    {{0x1AD247ED, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}}, "Stereo Mix"},
    {{0x22B0EAFE, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}}, "Mono Mix Volume"},
    // The driver's own names.
    {{0x3A8FE731, 0xDA60, 0x4BD7, {0xAD, 0x6F, 0x7E, 0x16, 0xE4, 0x0C, 0x8A, 0x84}}, "Aux Line In"},
    {{0xAF24C5CC, 0xA32D, 0x479F, {0x9F, 0xFB, 0xBF, 0xD0, 0x0E, 0x13, 0x5B, 0xA9}}, "Aux In"},
    {{0x32E06BEE, 0xBD20, 0x48B8, {0x95, 0x52, 0xE5, 0x24, 0x0E, 0xAF, 0x05, 0xBC}}, "Video In"},
    {{0xE9E1310D, 0x3D9E, 0x4B83, {0xAA, 0x92, 0xB6, 0xA2, 0xEC, 0x20, 0x8B, 0x8C}}, "Front Microphone"},
    {{0xF35C2296, 0x20FF, 0x46E8, {0xBD, 0xAF, 0x56, 0xB5, 0xDD, 0xFC, 0x9C, 0xFB}}, "Alternate In"},
    {{0x51C53816, 0x3407, 0x4BA0, {0x8B, 0x4D, 0xB4, 0xFC, 0xAD, 0xC6, 0x5A, 0x54}}, "PC Beep"},
    {{0x3EC8502B, 0x5D89, 0x4D2D, {0xA7, 0x8A, 0xFF, 0x45, 0xCA, 0x18, 0xA3, 0xB7}}, "Stereo Mix In"},
    {{0x5AEA5794, 0xAA8A, 0x4AAF, {0xAB, 0x8B, 0x48, 0x54, 0xC9, 0x7B, 0x5D, 0x90}}, "S/PDIF In"},
    {{0x2C42DDBD, 0x85D3, 0x4DAE, {0x94, 0x73, 0x82, 0xFB, 0xAF, 0x51, 0xBC, 0x5B}}, "S/PDIF Out"},
    {{0xE23E291E, 0x1B5B, 0x4657, {0xB0, 0x46, 0x01, 0x90, 0x38, 0x3A, 0xBC, 0xA1}}, "Monitoring"},
    {{0x21483B0D, 0x7254, 0x4F3E, {0xA6, 0x64, 0x83, 0x3A, 0xA7, 0x97, 0xA2, 0xC4}}, "Mono to Stereo"},
    {{0xFFBF7A4B, 0x6F45, 0x4587, {0xAE, 0x47, 0xA5, 0xBE, 0x33, 0x23, 0x1B, 0xFA}}, "Mix with Wave"},
    {{0xD0DF1519, 0x7207, 0x4135, {0x9E, 0xFD, 0x93, 0x40, 0x61, 0x11, 0x3F, 0xFA}}, "S/PDIF Valid"},
    {{0x80755448, 0x5BF6, 0x49D1, {0xA6, 0x3A, 0x9D, 0xB6, 0xD0, 0xB8, 0xA7, 0x4F}}, "S/PDIF In Select"},
    {{0x914CD0FD, 0x98D9, 0x4C69, {0xA0, 0x21, 0xA5, 0x26, 0x1D, 0xE8, 0x5C, 0x17}}, "Loudness"},
};

// Opens an absolute registry path, creating the keys on the way.
NTSTATUS CreateKeyPath(const std::u16string& path, HANDLE* key) {
    *key = nullptr;
    size_t end = 0;
    NTSTATUS status = STATUS_OBJECT_NAME_INVALID;
    while (end != std::u16string::npos) {
        end = path.find(u'\\', end + 1);
        std::u16string prefix = path.substr(0, end);
        if (prefix.size() <= std::u16string(u"\\Registry\\Machine").size()) {
            continue;
        }
        UNICODE_STRING keyName{USHORT(prefix.size() * 2), USHORT(prefix.size() * 2),
                               reinterpret_cast<PWSTR>(prefix.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        if (*key != nullptr) {
            ZwClose(*key);
            *key = nullptr;
        }
        status = ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}

// Writes every name of the table, replacing what a key held.
NTSTATUS WriteMediaCategoryNames() {
    for (const MediaCategoryName& entry : kMediaCategoryNames) {
        UNICODE_STRING guid;
        NTSTATUS status = RtlStringFromGUID(entry.Name, &guid);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
                              std::u16string(reinterpret_cast<const char16_t*>(guid.Buffer), guid.Length / 2);
        RtlFreeUnicodeString(&guid);
        HANDLE key = nullptr;
        status = CreateKeyPath(path, &key);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        std::u16string text = Wide(entry.Text);
        text.push_back(u'\0');
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, WSTR("Name"));
        status = ZwSetValueKey(key, &valueName, 0, REG_SZ, text.data(), ULONG(text.size() * 2));
        ZwClose(key);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Appends 32-bit words to a reply.
void AppendWords(std::vector<uint8_t>* data, std::initializer_list<uint32_t> words) {
    for (uint32_t word : words) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&word);
        data->insert(data->end(), bytes, bytes + sizeof(word));
    }
}

}  // namespace

CMachine::~CMachine() {
    Stop();
}

NTSTATUS CMachine::Start(const HostSettings& settings) {
    if (m_Clock.Stepped()) {
        // Time moves only by machine requests, except while this thread
        // boots and stops the machine: its waits move the clock.
        wdk::clock::SetMode(wdk::clock::Mode::Virtual);
        wdk::clock::SetMachineThread();
        // The programs served stamp requests with the wall clock's date
        // (the low-latency channel's freshness token): the system time
        // keeps with them.
        wdk::clock::SetSystemTimeFollowsWallClock(true);
    } else {
        wdk::clock::SetMode(wdk::clock::Mode::RealTime);
    }
    wdk::SetLogEcho(true);
    if (settings.kernelVersion) {
        wdk::KernelVersion version = wdk::GetKernelVersion();
        version.major = (*settings.kernelVersion)[0];
        version.minor = (*settings.kernelVersion)[1];
        version.build = (*settings.kernelVersion)[2];
        wdk::SetKernelVersion(version);
    }

    for (const UsbDeviceConfig& device : settings.usbDevices)
        m_Usb.Add(device);

    const std::filesystem::path driveC = std::filesystem::path(settings.prefix) / "drive_c";
    const std::filesystem::path systemRoot = driveC / "windows";
    std::error_code error;
    std::filesystem::create_directories(systemRoot / "system32" / "config", error);
    if (error) {
        DbgPrint("[CMachine::Start] cannot create %s: %s\n", systemRoot.c_str(), error.message().c_str());
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // The driver's registry is the host's own store, kept beside the system's hives.
    wdk::SetMachineRoots(
        {driveC.string(), systemRoot.string(), (systemRoot / "system32" / "config" / "tiveox.reg").string()});
    wdk::ReloadRegistry();
    const NTSTATUS names = WriteMediaCategoryNames();
    if (!NT_SUCCESS(names)) {
        DbgPrint("[CMachine::Start] the media category names could not be written: 0x%08X\n", names);
        return names;
    }

    card::CardConfig config;
    config.Pci = settings.pci;
    m_Card = std::make_unique<card::Card>(config);
    if (!settings.captureSource.empty() && !SetCaptureSource(settings.captureSource)) {
        DbgPrint("[CMachine::Start] unknown capture source %s\n", settings.captureSource.c_str());
        return STATUS_INVALID_PARAMETER;
    }
    m_Card->Attach(kPortBase, kVector);
    {
        card::Card::Guard guard(*m_Card);
        m_Card->Power().SetDeviceState(kCardD0);
    }

    m_Service = settings.testDriver ? "CardHostTest" : "TiveoX";
    const NTSTATUS loaded = settings.testDriver
                                ? wdk::iomgr::LoadDriver(hosttestdriver::DriverEntry, u"CardHostTest", &m_Driver)
                                : wdk::iomgr::LoadDriver(DriverEntry, u"TiveoX", &m_Driver);
    if (!NT_SUCCESS(loaded)) {
        m_Driver = nullptr;
        DbgPrint("[CMachine::Start] DriverEntry failed 0x%08X\n", loaded);
        return loaded;
    }

    wdk::iomgr::PhysicalDeviceDescription description;
    for (const std::string& id : m_Card->Pci().HardwareIds())
        description.hardwareIds.push_back(Wide(id));
    for (const std::string& id : m_Card->Pci().CompatibleIds())
        description.compatibleIds.push_back(Wide(id));
    card::Card* cardPointer = m_Card.get();
    description.readConfig = [cardPointer](ULONG offset, PVOID buffer, ULONG length) {
        return cardPointer->ReadConfig(offset, buffer, length);
    };
    description.writeConfig = [cardPointer](ULONG offset, const VOID* buffer, ULONG length) {
        return cardPointer->WriteConfig(offset, buffer, length);
    };
    m_Description = description;
    NTSTATUS status = wdk::iomgr::AddDevice(m_Driver, description, &m_Pdo);
    if (!NT_SUCCESS(status)) {
        m_Pdo = nullptr;
        DbgPrint("[CMachine::Start] AddDevice failed 0x%08X\n", status);
        return status;
    }
    // The low-latency channel's check key, as the driver reads it.
    m_UvekCheckKey = UVEK_DEFAULT_CHECK_KEY;
    for (const auto& [name, value] : settings.driverSettings) {
        if (DriverSettingBytes(name) == sizeof(m_UvekCheckKey))
            m_UvekCheckKey = value;
    }
    status = WriteDriverSettings(settings);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CMachine::Start] the driver settings could not be written: 0x%08X\n", status);
        return status;
    }
    status = StartCard();
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (!settings.playedWav.empty()) {
        // The file is made with the first played piece, whose format it
        // takes; a path that cannot be written refuses the start now.
        if (!std::ofstream(settings.playedWav, std::ios::binary | std::ios::trunc)) {
            DbgPrint("[CMachine::Start] %s cannot be written\n", settings.playedWav.c_str());
            return STATUS_UNSUCCESSFUL;
        }
        m_Played = std::make_unique<card::WavRecorder>(settings.playedWav);
    }
    if (!settings.spdifOut.empty()) {
        m_SpdifOut.open(settings.spdifOut, std::ios::binary | std::ios::trunc);
        if (!m_SpdifOut) {
            DbgPrint("[CMachine::Start] %s cannot be written\n", settings.spdifOut.c_str());
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (m_Played || m_SpdifOut.is_open()) {
        if (m_Clock.Stepped()) {
            m_PlayedTurn = m_Clock.AddTurn(kPlayedPeriod, [this] { TakePlayed(); });
        } else {
            m_PlayedThread = std::thread([this] { RecordPlayed(); });
        }
    }
    return STATUS_SUCCESS;
}

std::vector<DeviceNode> CMachine::DeviceNodes() const {
    DeviceNode bus;
    bus.instanceId = "ACPI\\PNP0A03\\0";
    bus.hardwareIds = {"ACPI\\PNP0A03", "*PNP0A03"};
    bus.service = "pci";
    bus.driverKey = "{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0000";
    bus.description = "PCI bus";
    std::vector<DeviceNode> nodes{bus};
    if (m_Pdo == nullptr) {
        m_Usb.AppendNodes(bus.instanceId, &nodes);
        return nodes;
    }
    auto narrow = [](const std::u16string& text) { return std::string(text.begin(), text.end()); };
    DeviceNode card;
    // The bus's instance id, as the I/O manager forms it.
    const std::u16string hardwareId =
        m_Description.hardwareIds.empty() ? u"PCI\\UNKNOWN" : m_Description.hardwareIds.front();
    card.instanceId = narrow(hardwareId + u"\\" + m_Description.parentPrefix + u"&" + m_Description.instanceId);
    card.parent = bus.instanceId;
    for (const std::u16string& id : m_Description.hardwareIds)
        card.hardwareIds.push_back(narrow(id));
    for (const std::u16string& id : m_Description.compatibleIds)
        card.compatibleIds.push_back(narrow(id));
    card.service = m_Service;
    char driverKey[64];
    std::snprintf(driverKey, sizeof(driverKey), "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\%04u",
                  unsigned(m_Description.driverKeyIndex));
    card.driverKey = driverKey;
    card.description = narrow(m_Description.description);
    card.friendlyName = card.description;
    nodes.push_back(card);
    m_Usb.AppendNodes(bus.instanceId, &nodes);
    return nodes;
}

namespace {

// The driver's private property set and its version texts' property: selector
// 1 names the driver's version.
const GUID kTopologyCategory = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
const GUID kLxAudioSet = {0x51D0011F, 0xCC76, 0x4A8B, {0x90, 0x98, 0xD6, 0x37, 0xD4, 0x4B, 0x60, 0xCD}};
constexpr ULONG kVersionProperty = 48;
constexpr ULONG kDriverVersionSelector = 1;
// The client id the machine itself uses for its own requests.
constexpr ULONG kMachineClient = 1;

std::string DriverVersionText(const std::u16string& topologyPath) {
    wdk::iomgr::FileHandle filter = 0;
    if (!NT_SUCCESS(wdk::iomgr::OpenFile(kMachineClient, topologyPath, &filter)))
        return std::string();
    KSPROPERTY property{kLxAudioSet, kVersionProperty, KSPROPERTY_TYPE_SET};
    uint8_t record[68] = {};
    std::memcpy(record, &kDriverVersionSelector, sizeof(kDriverVersionSelector));
    ULONG returned = 0;
    NTSTATUS status = wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &property, sizeof(property), record,
                                                  sizeof(record), &returned);
    std::string text;
    if (NT_SUCCESS(status)) {
        property.Flags = KSPROPERTY_TYPE_GET;
        status = wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &property, sizeof(property), record,
                                             sizeof(record), &returned);
        if (NT_SUCCESS(status) && returned == sizeof(record))
            text.assign(reinterpret_cast<const char*>(record + 4),
                        strnlen(reinterpret_cast<const char*>(record + 4), 64));
    }
    wdk::iomgr::CloseFile(filter);
    return text;
}

}  // namespace

std::string CMachine::Describe() const {
    std::ostringstream out;
    const std::vector<DeviceNode> nodes = DeviceNodes();
    if (m_Pdo == nullptr || nodes.size() < 2)
        return std::string();
    const DeviceNode& card = nodes[1];
    out << "instance=" << card.instanceId << "\n";
    for (const std::string& id : card.hardwareIds)
        out << "hardware-id=" << id << "\n";
    for (const std::string& id : card.compatibleIds)
        out << "compatible-id=" << id << "\n";
    out << "service=" << card.service << "\n";
    out << "driver-key=" << card.driverKey << "\n";
    out << "description=" << card.description << "\n";
    std::string version;
    for (const auto& item : wdk::iomgr::EnumerateInterfaces(&kTopologyCategory)) {
        std::string path(item.path.begin(), item.path.end());
        std::transform(path.begin(), path.end(), path.begin(), [](char c) { return char(std::tolower(c)); });
        out << "topology=" << path << "\n";
        if (version.empty())
            version = DriverVersionText(item.path);
    }
    if (!version.empty())
        out << "driver-version=" << version << "\n";
    char key[32];
    std::snprintf(key, sizeof(key), "0x%016llX", static_cast<unsigned long long>(m_UvekCheckKey));
    out << "uvek-check-key=" << key << "\n";
    return out.str();
}

NTSTATUS CMachine::StartCard() {
    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw = {
        wdk::iomgr::PortResource(kPortBase, card::Card::kIoPortLength),
        wdk::iomgr::InterruptResource(kVector, kVector)};
    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated = {
        wdk::iomgr::PortResource(kPortBase, card::Card::kIoPortLength),
        wdk::iomgr::InterruptResource(kVector, wdk::iomgr::DeviceIrqlForVector(kVector))};
    const NTSTATUS status = wdk::iomgr::StartDevice(m_Pdo, raw, translated);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CMachine::StartCard] the device did not start: 0x%08X\n", status);
    }
    return status;
}

NTSTATUS CMachine::RemoveCard() {
    if (m_Pdo == nullptr || m_bSuspended) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS status = wdk::iomgr::RemoveDevice(m_Pdo);
    m_Pdo = nullptr;
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CMachine::RemoveCard] RemoveDevice failed 0x%08X\n", status);
    }
    card::Card::Guard guard(*m_Card);
    m_Card->Power().SetDeviceState(kCardD3);
    return status;
}

NTSTATUS CMachine::InsertCard() {
    if (m_Pdo != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        card::Card::Guard guard(*m_Card);
        m_Card->Power().SetDeviceState(kCardD0);
    }
    NTSTATUS status = wdk::iomgr::AddDevice(m_Driver, m_Description, &m_Pdo);
    if (!NT_SUCCESS(status)) {
        m_Pdo = nullptr;
        DbgPrint("[CMachine::InsertCard] AddDevice failed 0x%08X\n", status);
        return status;
    }
    return StartCard();
}

NTSTATUS CMachine::WriteDriverSettings(const HostSettings& settings) {
    if (settings.driverSettings.empty()) {
        return STATUS_SUCCESS;
    }
    HANDLE driverKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(m_Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING subKeyName;
    RtlInitUnicodeString(&subKeyName, WSTR("Settings"));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &subKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driverKey, nullptr);
    HANDLE settingsKey = nullptr;
    status = ZwCreateKey(&settingsKey, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    ZwClose(driverKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const auto& [name, value] : settings.driverSettings) {
        std::u16string wide = Wide(name);
        UNICODE_STRING valueName{USHORT(wide.size() * 2), USHORT(wide.size() * 2),
                                 reinterpret_cast<PWSTR>(wide.data())};
        // Little-endian: the low bytes are the 4-byte value.
        const uint64_t data = value;
        status = ZwSetValueKey(settingsKey, &valueName, 0, REG_BINARY, const_cast<uint64_t*>(&data),
                               ULONG(DriverSettingBytes(name)));
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    ZwClose(settingsKey);
    return status;
}

NTSTATUS CMachine::HandleMachineRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                        std::vector<uint8_t>* data) {
    const MachineOp op = MachineOp(request.op);
    const bool takesBytes = op == MachineOp::FlashWrite || op == MachineOp::CaptureSource ||
                            op == MachineOp::RegistryKey || op == MachineOp::UsbEeprom ||
                            op == MachineOp::UsbSendReport ||
                            (op == MachineOp::HdmiFault && HdmiFaultKind(request.arg0) == HdmiFaultKind::Noise);
    if (!input.empty() && !takesBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    if (CUsbDevices::IsUsbOp(request.op)) {
        return m_Usb.HandleMachineRequest(request, input, data);
    }
    switch (op) {
    case MachineOp::Suspend:
        return Suspend();
    case MachineOp::RemoveCard:
        return RemoveCard();
    case MachineOp::InsertCard:
        return InsertCard();
    case MachineOp::Resume:
        return Resume();
    case MachineOp::FlashRead:
    case MachineOp::FlashWrite:
    case MachineOp::FlashCorrupt:
        return HandleFlashRequest(request, input, data);
    case MachineOp::HdmiMessages:
    case MachineOp::HdmiState:
    case MachineOp::HdmiFault:
        return HandleHdmiRequest(request, input, data);
    case MachineOp::PlugJack:
        return m_Card->PlugJack(request.arg0, request.arg1 != 0) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case MachineOp::PlugHeadphone:
        return m_Card->PlugHeadphone(request.arg0 != 0) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case MachineOp::DspParameters: {
        card::Card::Guard guard(*m_Card);
        if (m_Card->Dsp() == nullptr) {
            return STATUS_NOT_FOUND;
        }
        for (const auto& [slot, value] : m_Card->Dsp()->Parameters()) {
            const uint32_t words[2] = {slot, value};
            const auto* bytes = reinterpret_cast<const uint8_t*>(words);
            data->insert(data->end(), bytes, bytes + sizeof(words));
        }
        return STATUS_SUCCESS;
    }
    case MachineOp::CaptureSource: {
        const std::string spec(input.begin(), input.end());
        std::string problem;
        if (!CheckCaptureSource(spec, &problem, true)) {
            DbgPrint("[CMachine::HandleMachineRequest] capture source %s: %s\n", spec.c_str(), problem.c_str());
            return STATUS_INVALID_PARAMETER;
        }
        return SetCaptureSource(request.arg0, spec) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case MachineOp::SpdifInput: {
        if (request.arg0 > 1) {
            return STATUS_INVALID_PARAMETER;
        }
        card::Card::Guard guard(*m_Card);
        m_Card->SpdifIn().SetInput(request.arg0, request.arg1 != 0, request.arg1);
        return STATUS_SUCCESS;
    }
    case MachineOp::SpdifTransmitter: {
        card::SpdifTransmitterState state;
        {
            card::Card::Guard guard(*m_Card);
            state = card::ReadSpdifTransmitter(m_Card->Registers());
        }
        const SpdifTransmitterStatus status{state.sampleRate, state.channelStatusRate, uint8_t(state.nonAudio ? 1 : 0),
                                            uint8_t(state.gateOpen ? 1 : 0), 0};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&status);
        data->insert(data->end(), bytes, bytes + sizeof(status));
        return STATUS_SUCCESS;
    }
    case MachineOp::RegistryKey:
        return ReadRegistryKey(input, data);
    case MachineOp::SpdifOutput: {
        // As much as a reply holds, in whole frames; the rest of this take is
        // dropped (a caller takes often enough that it never is).
        size_t room = kMaxPayload - sizeof(MachineReply);
        for (const card::SpdifOutPiece& piece : m_Card->Dma().TakeSpdifOut()) {
            if (room < sizeof(SpdifOutputPieceHeader) + 4) {
                break;
            }
            room -= sizeof(SpdifOutputPieceHeader);
            const size_t bytes = std::min(piece.bytes.size(), room / 4 * 4);
            const SpdifOutputPieceHeader header{
                {piece.status.sampleRate, piece.status.channelStatusRate, uint8_t(piece.status.nonAudio ? 1 : 0),
                 uint8_t(piece.status.gateOpen ? 1 : 0), 0},
                uint32_t(bytes)};
            const auto* head = reinterpret_cast<const uint8_t*>(&header);
            data->insert(data->end(), head, head + sizeof(header));
            data->insert(data->end(), piece.bytes.begin(), piece.bytes.begin() + ptrdiff_t(bytes));
            room -= bytes;
        }
        return STATUS_SUCCESS;
    }
    case MachineOp::PlayedSignal: {
        card::PlayedSignal played;
        {
            card::Card::Guard guard(*m_Card);
            const card::DmaChannel* channel = m_Card->Dma().Channel(request.arg0);
            if (channel == nullptr || channel->GetLayout().direction != card::DmaDirection::Playback) {
                return STATUS_INVALID_PARAMETER;
            }
            played = m_Card->Dma().TakePlayed(request.arg0);
        }
        PlayedSignalHeader header{
            played.format.sampleRate, played.format.channels, played.format.containerBytes,
            (played.nonAudio ? uint32_t(PlayedNonAudio) : 0) | (played.followed ? uint32_t(PlayedFollowed) : 0)};
        const size_t frameBytes = played.format.FrameBytes();
        size_t bytes = played.bytes.size();
        const size_t room = (kMaxPayload - sizeof(MachineReply) - sizeof(header)) / frameBytes * frameBytes;
        if (bytes > room) {
            bytes = room;
            header.flags |= PlayedTruncated;
        }
        const auto* head = reinterpret_cast<const uint8_t*>(&header);
        data->insert(data->end(), head, head + sizeof(header));
        data->insert(data->end(), played.bytes.begin(), played.bytes.begin() + ptrdiff_t(bytes));
        return STATUS_SUCCESS;
    }
    case MachineOp::ChipRegister: {
        if ((request.arg1 != 1 && request.arg1 != 2 && request.arg1 != 4) ||
            request.arg0 + request.arg1 > card::Card::kIoPortLength) {
            return STATUS_INVALID_PARAMETER;
        }
        card::Card::Guard guard(*m_Card);
        AppendWords(data, {m_Card->Registers().Read(request.arg0, request.arg1)});
        return STATUS_SUCCESS;
    }
    case MachineOp::SerialRegisters:
        return ReadSerialRegisters(SerialBus(request.arg0), request.arg1, data);
    case MachineOp::KernelState: {
        KernelCounts counts{0, 0, wdk::OutstandingTimerResolutionRequests(), wdk::ConnectedInterrupts(kVector),
                            uint32_t(wdk::VerifierFindings().size())};
        for (const wdk::PoolLeak& tag : wdk::OutstandingPool()) {
            counts.poolBytes += tag.bytes;
            counts.poolBlocks += tag.blocks;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(&counts);
        data->insert(data->end(), bytes, bytes + sizeof(counts));
        return STATUS_SUCCESS;
    }
    case MachineOp::GpioLevels: {
        card::Card::Guard guard(*m_Card);
        const card::GpioPort& gpio = m_Card->Gpio();
        const GpioState state{gpio.Levels(), gpio.OutputLatch(), gpio.Direction(), gpio.AuxLevels(), 0};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&state);
        data->insert(data->end(), bytes, bytes + sizeof(state));
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CMachine::ReadRegistryKey(const std::vector<uint8_t>& input, std::vector<uint8_t>* data) {
    std::u16string path;
    if (input.empty() || input.size() > 0x7FFE / 2 || !Utf8ToUtf16(input.data(), input.size(), &path)) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), reinterpret_cast<PWSTR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto append = [data](uint32_t type, const WCHAR* wideName, ULONG nameBytes, const UCHAR* bytes, ULONG dataBytes) {
        const std::string text =
            Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(wideName), nameBytes / 2));
        const RegistryEntryHeader header{type, uint16_t(text.size()), 0, dataBytes};
        const auto* head = reinterpret_cast<const uint8_t*>(&header);
        data->insert(data->end(), head, head + sizeof(header));
        data->insert(data->end(), text.begin(), text.end());
        data->insert(data->end(), bytes, bytes + dataBytes);
    };
    std::vector<uint8_t> buffer(64 * 1024);
    for (ULONG index = 0; NT_SUCCESS(status); ++index) {
        ULONG length = 0;
        status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), ULONG(buffer.size()), &length);
        if (NT_SUCCESS(status)) {
            const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer.data());
            append(kRegistrySubkey, info->Name, info->NameLength, nullptr, 0);
        }
    }
    status = STATUS_SUCCESS;
    for (ULONG index = 0; NT_SUCCESS(status); ++index) {
        ULONG length = 0;
        status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), ULONG(buffer.size()), &length);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(length);
            status =
                ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), ULONG(buffer.size()), &length);
        }
        if (NT_SUCCESS(status)) {
            const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
            append(info->Type, info->Name, info->NameLength, buffer.data() + info->DataOffset, info->DataLength);
        }
    }
    ZwClose(key);
    if (status != STATUS_NO_MORE_ENTRIES) {
        return status;
    }
    return data->size() > kMaxPayload - sizeof(MachineReply) ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS CMachine::Suspend() {
    if (m_Pdo == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (m_bSuspended) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS status = wdk::iomgr::SetDevicePower(m_Pdo, PowerDeviceD3);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CMachine::Suspend] the device did not leave D0: 0x%08X\n", status);
        return status;
    }
    // The bus cuts the card's power once the driver is done with it and the
    // last bytes it sent (the HDMI controller's power-off message) have left
    // the serial line.
    if (m_Clock.Stepped()) {
        // The line moves with the machine's time.
        for (int ms = 0; ms < 50 && m_Card->UartPort().Sending(); ++ms) {
            wdk::clock::AdvanceMilliseconds(1);
        }
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (m_Card->UartPort().Sending() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    {
        card::Card::Guard guard(*m_Card);
        m_Card->Power().SetDeviceState(kCardD3);
    }
    m_bSuspended = true;
    return STATUS_SUCCESS;
}

NTSTATUS CMachine::Resume() {
    if (m_Pdo == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (!m_bSuspended) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The bus powers the card before the driver hears of D0.
    {
        card::Card::Guard guard(*m_Card);
        m_Card->Power().SetDeviceState(kCardD0);
    }
    const NTSTATUS status = wdk::iomgr::SetDevicePower(m_Pdo, PowerDeviceD0);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CMachine::Resume] the device did not return to D0: 0x%08X\n", status);
        return status;
    }
    m_bSuspended = false;
    return STATUS_SUCCESS;
}

// The flash of the HDMI boards' controller: read whole, written at an offset,
// or a byte corrupted.
NTSTATUS CMachine::HandleFlashRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                      std::vector<uint8_t>* data) {
    card::Card::Guard guard(*m_Card);
    if (!m_Card->UartPort().HasController()) {
        return STATUS_NOT_FOUND;
    }
    std::vector<BYTE>& image = m_Card->Flash().Image();
    switch (MachineOp(request.op)) {
    case MachineOp::FlashRead:
        data->assign(image.begin(), image.end());
        return STATUS_SUCCESS;
    case MachineOp::FlashWrite:
        if (input.empty() || request.arg0 > image.size() || input.size() > image.size() - request.arg0) {
            return STATUS_INVALID_PARAMETER;
        }
        std::copy(input.begin(), input.end(), image.begin() + ptrdiff_t(request.arg0));
        return STATUS_SUCCESS;
    default:
        if (request.arg0 >= image.size() || request.arg1 == 0 || request.arg1 > 0xFF) {
            return STATUS_INVALID_PARAMETER;
        }
        image[request.arg0] ^= BYTE(request.arg1);
        return STATUS_SUCCESS;
    }
}

// The HDMI boards' controller on the UART line: the messages it received,
// its power and format, and the faults of the line.
NTSTATUS CMachine::HandleHdmiRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                     std::vector<uint8_t>* data) {
    card::Card::Guard guard(*m_Card);
    card::Uart& uart = m_Card->UartPort();
    if (!uart.HasController()) {
        return STATUS_NOT_FOUND;
    }
    const card::HdmiController& controller = uart.Controller();
    switch (MachineOp(request.op)) {
    case MachineOp::HdmiMessages: {
        const std::vector<card::HdmiController::Message>& messages = controller.Messages();
        const size_t room = kMaxPayload - sizeof(MachineReply);
        for (size_t i = request.arg0; i < messages.size(); ++i) {
            const std::vector<BYTE>& frame = messages[i].frame;
            if (frame.size() > 0xFFFF || data->size() + sizeof(HdmiMessageHeader) + frame.size() > room) {
                break;
            }
            const HdmiMessageHeader header{uint16_t(frame.size()), uint8_t(messages[i].accepted ? 1 : 0), 0};
            const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
            data->insert(data->end(), bytes, bytes + sizeof(header));
            data->insert(data->end(), frame.begin(), frame.end());
        }
        return STATUS_SUCCESS;
    }
    case MachineOp::HdmiState: {
        const card::HdmiController::AudioFormat& format = controller.Format();
        const HdmiControllerState state{uint8_t(controller.PoweredOn() ? 1 : 0),
                                        format.configuration,
                                        format.mode,
                                        uint8_t(uart.InUartMode() ? 1 : 0),
                                        format.sampleRate,
                                        format.channels,
                                        format.bitsCode,
                                        uint32_t(controller.Messages().size())};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&state);
        data->insert(data->end(), bytes, bytes + sizeof(state));
        return STATUS_SUCCESS;
    }
    default:
        break;
    }
    switch (HdmiFaultKind(request.arg0)) {
    case HdmiFaultKind::Noise:
        if (input.empty()) {
            return STATUS_INVALID_PARAMETER;
        }
        uart.InjectNoise(input);
        return STATUS_SUCCESS;
    case HdmiFaultKind::Silent:
    case HdmiFaultKind::NoAcknowledge:
        if (request.arg1 > 1) {
            return STATUS_INVALID_PARAMETER;
        }
        if (HdmiFaultKind(request.arg0) == HdmiFaultKind::Silent) {
            uart.SetControllerSilent(request.arg1 == 1);
        } else {
            uart.SetAcknowledge(request.arg1 == 0);
        }
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The registers a device on one of the card's serial buses holds, as
// {register, value} pairs.
NTSTATUS CMachine::ReadSerialRegisters(SerialBus bus, uint32_t address, std::vector<uint8_t>* data) {
    card::Card::Guard guard(*m_Card);
    if (bus == SerialBus::Ac97) {
        card::Ac97Codec* codec = m_Card->Ac97Device(address);
        if (codec == nullptr) {
            return STATUS_NOT_FOUND;
        }
        for (uint32_t reg = 0; reg < 0x80; reg += 2) {
            AppendWords(data, {reg, codec->Register(UCHAR(reg))});
        }
        return STATUS_SUCCESS;
    }
    if (bus != SerialBus::Spi && bus != SerialBus::TwoWire) {
        return STATUS_INVALID_PARAMETER;
    }
    for (const card::BoardChip& chip : m_Card->Board().Chips) {
        const std::optional<UCHAR>& at = bus == SerialBus::Spi ? chip.SpiSelect : chip.TwoWireAddress;
        card::SerialCodec* codec = m_Card->Chip(chip.Name);
        if (!at || *at != address || codec == nullptr) {
            continue;
        }
        for (const auto& [reg, value] : codec->Registers()) {
            AppendWords(data, {reg, value});
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

// The source given at start feeds every capture channel: the test driver
// records from one, the driver's analog capture from another.
bool CMachine::SetCaptureSource(const std::string& spec) {
    bool set = false;
    for (ULONG channel = 0; channel <= kLastChannelId; ++channel) {
        set = SetCaptureSource(channel, spec) || set;
    }
    return set;
}

bool CMachine::SetCaptureSource(ULONG channel, const std::string& spec) {
    card::Card::Guard guard(*m_Card);
    card::DmaController& dma = m_Card->Dma();
    if (spec == "silence")
        return dma.SetSilence(channel);
    if (spec == "loopback")
        return dma.SetLoopback(channel, kPlaybackChannel);
    if (spec.rfind("loopback:", 0) == 0)
        return dma.SetLoopback(channel, ULONG(std::strtoul(spec.c_str() + 9, nullptr, 10)));
    if (spec.rfind("tone:", 0) == 0)
        return dma.SetTone(channel, std::atof(spec.c_str() + 5), 0.5);
    if (spec.rfind("wav:", 0) == 0)
        return dma.SetWavFile(channel, spec.substr(4), true);
    if (spec.rfind("noise:", 0) == 0) {
        // The same seed gives the same samples, so a recording can be checked
        // against them: 24 significant bits, uniform within a quarter of full
        // scale (-12 dBFS peak, -16.8 dBFS rms).
        ULONG seed = ULONG(std::strtoul(spec.c_str() + 6, nullptr, 0));
        std::vector<INT32> samples(48000 * 10 * 2);
        for (INT32& sample : samples) {
            seed = seed * 1103515245 + 12345;
            sample = INT32(seed & 0xFFFFFF00u) / 4;
        }
        return dma.SetSamples(channel, std::move(samples), 2, true);
    }
    return false;
}

VOID CMachine::TakePlayed() {
    // Each format the channel played in since the last turn, in turn.
    for (bool more = m_Played != nullptr; more;) {
        const card::PlayedSignal played = m_Card->Dma().TakePlayed(kPlaybackChannel);
        if (!played.bytes.empty() && !m_Played->Append(played))
            DbgPrint("[CMachine::TakePlayed] the played signal changed format; this piece is not kept\n");
        more = played.followed;
    }
    if (m_SpdifOut.is_open()) {
        for (const card::SpdifOutPiece& piece : m_Card->Dma().TakeSpdifOut()) {
            m_SpdifOut.write(reinterpret_cast<const char*>(piece.bytes.data()), std::streamsize(piece.bytes.size()));
        }
        m_SpdifOut.flush();
    }
}

VOID CMachine::RecordPlayed() {
    std::unique_lock lock(m_StopLock);
    while (!m_bStopping) {
        m_StopSignal.wait_for(lock, std::chrono::milliseconds(kPlayedPeriod / 10000));
        lock.unlock();
        TakePlayed();
        lock.lock();
    }
}

VOID CMachine::Stop() {
    // The system wakes a sleeping machine before it removes the device.
    if (m_bSuspended) {
        Resume();
    }
    if (m_Pdo != nullptr) {
        const NTSTATUS status = wdk::iomgr::RemoveDevice(m_Pdo);
        if (!NT_SUCCESS(status))
            DbgPrint("[CMachine::Stop] RemoveDevice failed 0x%08X\n", status);
        m_Pdo = nullptr;
    }
    if (m_Driver != nullptr) {
        wdk::iomgr::UnloadDriver(m_Driver);
        m_Driver = nullptr;
    }
    if (m_PlayedThread.joinable()) {
        {
            std::lock_guard lock(m_StopLock);
            m_bStopping = true;
        }
        m_StopSignal.notify_all();
        m_PlayedThread.join();
        TakePlayed();
    }
    if (m_PlayedTurn != 0) {
        m_Clock.RemoveTurn(m_PlayedTurn);
        m_PlayedTurn = 0;
        TakePlayed();
    }
    m_Played.reset();
    if (m_SpdifOut.is_open()) {
        m_SpdifOut.close();
    }
    if (m_Card) {
        {
            card::Card::Guard guard(*m_Card);
            m_Card->Power().SetDeviceState(kCardD3);
        }
        m_Card->Detach();
        m_Card.reset();
    }
}

}  // namespace cardhost
