// The machine's USB devices and their HID chips as clients reach them.
#include "usbdevices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cardhost {

namespace {

// The HID class's device interfaces.
const GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The HID class's requests (function 106 buffered; 100 and 101 neither).
constexpr ULONG kHidCollectionInformation = 0x000B01A8;
constexpr ULONG kHidCollectionDescriptor = 0x000B0193;
constexpr ULONG kHidFlushQueue = 0x000B0197;
// The host controller's request for its driver key name; the answer is
// {ULONG ActualLength; WCHAR DriverKeyName[]}.
constexpr ULONG kGetHcdDriverKeyName = 0x00220424;
// The host controller's device name: the machine has the one controller.
constexpr char16_t kControllerPath[] = u"\\\\.\\hcd0";

// What the collection-information request answers.
#pragma pack(push, 1)
struct HidCollectionInformation {
    uint32_t descriptorSize;
    uint8_t polled;
    uint8_t reserved;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t versionNumber;
};
#pragma pack(pop)

constexpr char kControllerId[] = "PCI\\VEN_8086&DEV_24C2&SUBSYS_00000000&REV_02\\3&26&0&E8";
constexpr char kRootHubId[] = "USB\\ROOT_HUB\\4&2A0B&0";
constexpr char kUsbClassKey[] = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr char kMediaClassKey[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr char kHidClassKey[] = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
// The media class's keys from here on are the USB functions' (the card has 0000).
constexpr unsigned kFirstUsbMediaKey = 16;

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", unsigned(value));
    return text;
}

std::string ClassKey(const char* classKey, unsigned index) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s\\%04u", classKey, index);
    return text;
}

bool ParseHex16(const std::string& text, uint16_t* value) {
    // Hex digits alone: no sign, no space, no 0x.
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return false;
    *value = uint16_t(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

}  // namespace

bool ParseUsbDevice(const std::string& text, UsbDeviceConfig* config) {
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    const std::string kind = text.substr(0, first);
    if (kind != "w1" && kind != "w2")
        return false;
    UsbDeviceConfig parsed;
    parsed.w2 = kind == "w2";
    if (!ParseHex16(text.substr(first + 1, second - first - 1), &parsed.vendorId) ||
        !ParseHex16(text.substr(second + 1), &parsed.productId))
        return false;
    *config = parsed;
    return true;
}

VOID CUsbDevices::Add(const UsbDeviceConfig& config) {
    std::lock_guard lock(m_Lock);
    Device device;
    device.config = config;
    if (config.w2)
        device.chip = std::make_unique<usbdev::CW2Chip>(config.vendorId, config.productId);
    else
        device.chip = std::make_unique<usbdev::CW1Chip>(config.vendorId, config.productId);
    const std::string ids = "VID_" + Hex4(config.vendorId) + "&PID_" + Hex4(config.productId);
    const std::string port = std::to_string(m_Devices.size() + 1);
    device.audioId = "USB\\" + ids + "\\5&1F&0&" + port;
    device.hidId = "HID\\" + ids + "\\6&2C&0&000" + std::to_string(m_Devices.size());
    // As the HID class names a collection's interface: the instance id with
    // '#' for '\', then the class.
    std::string path = "\\\\?\\" + device.hidId + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    for (size_t i = 4; i < path.size() && path[i] != '{'; ++i)
        if (path[i] == '\\')
            path[i] = '#';
    device.path.assign(path.begin(), path.end());
    m_Devices.push_back(std::move(device));
}

VOID CUsbDevices::SetPoster(Poster poster) {
    std::lock_guard lock(m_Lock);
    m_Poster = std::move(poster);
}

VOID CUsbDevices::AppendNodes(const std::string& busId, std::vector<DeviceNode>* nodes) const {
    std::lock_guard lock(m_Lock);
    if (m_Devices.empty())
        return;
    DeviceNode controller;
    controller.instanceId = kControllerId;
    controller.parent = busId;
    controller.hardwareIds = {"PCI\\VEN_8086&DEV_24C2&SUBSYS_00000000&REV_02", "PCI\\VEN_8086&DEV_24C2"};
    controller.compatibleIds = {"PCI\\CC_0C0300", "PCI\\CC_0C03"};
    controller.service = "usbuhci";
    controller.driverKey = ClassKey(kUsbClassKey, 0);
    controller.description = "USB Universal Host Controller";
    nodes->push_back(controller);
    DeviceNode hub;
    hub.instanceId = kRootHubId;
    hub.parent = kControllerId;
    hub.hardwareIds = {"USB\\ROOT_HUB"};
    hub.service = "usbhub";
    hub.driverKey = ClassKey(kUsbClassKey, 1);
    hub.description = "USB Root Hub";
    nodes->push_back(hub);
    for (size_t i = 0; i < m_Devices.size(); ++i) {
        const Device& device = m_Devices[i];
        if (!device.chip->Plugged())
            continue;
        const std::string ids = "VID_" + Hex4(device.config.vendorId) + "&PID_" + Hex4(device.config.productId);
        DeviceNode audio;
        audio.instanceId = device.audioId;
        audio.parent = kRootHubId;
        audio.hardwareIds = {"USB\\" + ids + "&REV_0100", "USB\\" + ids};
        audio.compatibleIds = {"USB\\Class_01&SubClass_01&Prot_00", "USB\\Class_01&SubClass_01", "USB\\Class_01"};
        audio.service = "usbaudio";
        audio.driverKey = ClassKey(kMediaClassKey, unsigned(kFirstUsbMediaKey + i));
        audio.description = "USB Audio Device";
        nodes->push_back(audio);
        DeviceNode hid;
        hid.instanceId = device.hidId;
        hid.parent = device.audioId;
        hid.hardwareIds = {"HID\\" + ids + "&REV_0100", "HID\\" + ids};
        hid.compatibleIds = {"HID_DEVICE_UP:FF00_U:0001", "HID_DEVICE"};
        hid.driverKey = ClassKey(kHidClassKey, unsigned(i));
        hid.description = "HID-compliant device";
        nodes->push_back(hid);
    }
}

VOID CUsbDevices::AppendInterfaces(const GUID* category, std::vector<wdk::iomgr::DeviceInterface>* interfaces) const {
    if (category != nullptr && std::memcmp(category, &kHidInterfaceClass, sizeof(GUID)) != 0)
        return;
    std::lock_guard lock(m_Lock);
    for (const Device& device : m_Devices) {
        if (!device.chip->Plugged())
            continue;
        wdk::iomgr::DeviceInterface item;
        item.category = kHidInterfaceClass;
        item.path = device.path;
        item.instanceId.assign(device.hidId.begin(), device.hidId.end());
        interfaces->push_back(item);
    }
}

bool CUsbDevices::Open(ULONG client, const std::u16string& path, NTSTATUS* status, uint64_t* handle) {
    auto lower = [](std::u16string text) {
        for (char16_t& c : text)
            if (c >= u'A' && c <= u'Z')
                c = char16_t(c - u'A' + u'a');
        return text;
    };
    std::lock_guard lock(m_Lock);
    if (!m_Devices.empty() && lower(path) == kControllerPath) {
        *handle = m_NextHandle++;
        m_Handles[*handle] = OpenHandle{client, kController, false};
        *status = STATUS_SUCCESS;
        return true;
    }
    for (size_t i = 0; i < m_Devices.size(); ++i) {
        if (lower(m_Devices[i].path) != lower(path))
            continue;
        if (!m_Devices[i].chip->Plugged()) {
            *status = STATUS_NO_SUCH_DEVICE;
            return true;
        }
        *handle = m_NextHandle++;
        m_Handles[*handle] = OpenHandle{client, i, false};
        *status = STATUS_SUCCESS;
        return true;
    }
    return false;
}

bool CUsbDevices::Owns(ULONG client, uint64_t handle) const {
    std::lock_guard lock(m_Lock);
    auto it = m_Handles.find(handle);
    return it != m_Handles.end() && it->second.client == client;
}

NTSTATUS CUsbDevices::Close(ULONG client, uint64_t handle) {
    std::lock_guard lock(m_Lock);
    auto it = m_Handles.find(handle);
    if (it == m_Handles.end() || it->second.client != client)
        return STATUS_INVALID_HANDLE;
    m_Handles.erase(it);
    return STATUS_SUCCESS;
}

VOID CUsbDevices::CloseClient(ULONG client) {
    std::lock_guard lock(m_Lock);
    std::erase_if(m_Handles, [client](const auto& entry) { return entry.second.client == client; });
}

NTSTATUS CUsbDevices::Write(ULONG client, uint64_t handle, const uint8_t* report, size_t bytes) {
    std::lock_guard lock(m_Lock);
    auto it = m_Handles.find(handle);
    if (it == m_Handles.end() || it->second.client != client)
        return STATUS_INVALID_HANDLE;
    if (it->second.gone)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    if (it->second.device == kController)
        return STATUS_INVALID_DEVICE_REQUEST;
    Device& device = m_Devices[it->second.device];
    if (bytes != device.chip->OutputReportBytes())
        return STATUS_INVALID_PARAMETER;
    if (!device.chip->Write(usbdev::Report(report, report + bytes)))
        return STATUS_DEVICE_DOES_NOT_EXIST;
    Deliver(it->second.device);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbDevices::Control(ULONG client, uint64_t handle, ULONG code, std::vector<uint8_t>* output,
                              ULONG* returned) {
    std::lock_guard lock(m_Lock);
    *returned = 0;
    auto it = m_Handles.find(handle);
    if (it == m_Handles.end() || it->second.client != client)
        return STATUS_INVALID_HANDLE;
    if (it->second.gone)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    if (it->second.device == kController)
        return ControllerControl(code, output, returned);
    const Device& device = m_Devices[it->second.device];
    auto answer = [output, returned](const auto& record) {
        if (output->size() < sizeof(record))
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(output->data(), &record, sizeof(record));
        *returned = ULONG(sizeof(record));
        return STATUS_SUCCESS;
    };
    switch (code) {
    case kHidCollectionInformation:
        return answer(HidCollectionInformation{uint32_t(sizeof(HidCollectionDescriptor)), 0, 0, device.config.vendorId,
                                               device.config.productId, 0x0100});
    case kHidCollectionDescriptor:
        return answer(HidCollectionDescriptor{kHidDescriptorMagic, uint16_t(device.chip->InputReportBytes()),
                                              uint16_t(device.chip->OutputReportBytes()), 0, 0xFF00, 0x0001, 0});
    case kHidFlushQueue:
        // Reports go out as the chip queues them: none wait here.
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// The controller answers its driver key name: the length it needs first,
// then as much of the name as the buffer holds.
NTSTATUS CUsbDevices::ControllerControl(ULONG code, std::vector<uint8_t>* output, ULONG* returned) {
    if (code != kGetHcdDriverKeyName)
        return STATUS_INVALID_DEVICE_REQUEST;
    const std::string key = ClassKey(kUsbClassKey, 0);
    std::vector<uint8_t> answer(sizeof(uint32_t) + (key.size() + 1) * sizeof(char16_t), 0);
    const uint32_t actual = uint32_t(answer.size());
    std::memcpy(answer.data(), &actual, sizeof(actual));
    for (size_t i = 0; i < key.size(); ++i) {
        const char16_t c = char16_t(key[i]);
        std::memcpy(answer.data() + sizeof(uint32_t) + i * sizeof(char16_t), &c, sizeof(c));
    }
    if (output->size() < sizeof(uint32_t) + sizeof(char16_t))
        return STATUS_BUFFER_TOO_SMALL;
    const size_t copied = std::min(output->size(), answer.size());
    std::memcpy(output->data(), answer.data(), copied);
    *returned = ULONG(copied);
    return STATUS_SUCCESS;
}

VOID CUsbDevices::Deliver(size_t device) {
    usbdev::Report report;
    while (m_Devices[device].chip->Read(&report)) {
        for (const auto& [handle, open] : m_Handles)
            if (open.device == device && !open.gone && m_Poster)
                m_Poster(open.client, handle, report);
    }
}

NTSTATUS CUsbDevices::HandleMachineRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                           std::vector<uint8_t>* data) {
    const MachineOp op = MachineOp(request.op);
    if (!input.empty() && op != MachineOp::UsbEeprom && op != MachineOp::UsbSendReport)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(m_Lock);
    if (request.arg0 >= m_Devices.size())
        return STATUS_NOT_FOUND;
    const size_t index = request.arg0;
    Device& device = m_Devices[index];
    auto* w1 = dynamic_cast<usbdev::CW1Chip*>(device.chip.get());
    auto* w2 = dynamic_cast<usbdev::CW2Chip*>(device.chip.get());
    switch (op) {
    case MachineOp::UsbPlug:
        if (request.arg1 != 0) {
            device.chip->Replug();
            return STATUS_SUCCESS;
        }
        device.chip->Unplug();
        // Its open handles hear once that it is gone, then fail.
        for (auto& [handle, open] : m_Handles) {
            if (open.device == index && !open.gone) {
                open.gone = true;
                if (m_Poster)
                    m_Poster(open.client, handle, {});
            }
        }
        return STATUS_SUCCESS;
    case MachineOp::UsbGpioInputs:
        if (w2 == nullptr || request.arg1 > 0x0F)
            return STATUS_INVALID_PARAMETER;
        w2->SetGpioInputs(uint8_t(request.arg1));
        Deliver(index);
        return STATUS_SUCCESS;
    case MachineOp::UsbKey: {
        const int row = int(request.arg1 & 0xFF);
        const int column = int(request.arg1 >> 8 & 0xFF);
        if (w2 == nullptr || row >= 16 || column >= 16)
            return STATUS_INVALID_PARAMETER;
        if ((request.arg1 >> 16 & 1) != 0)
            w2->PressKey(row, column);
        else
            w2->ReleaseKey(row, column);
        return STATUS_SUCCESS;
    }
    case MachineOp::UsbReplyFault: {
        const int count = int(request.arg1 & 0xFFFF);
        const uint32_t kind = request.arg1 >> 16;
        if (kind == 0)
            device.chip->DropReplies(count);
        else if (kind == 1 && w1 != nullptr)
            device.chip->MisaddressReplies(count);
        else
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    case MachineOp::UsbChipState: {
        UsbChipStatus status{};
        status.plugged = device.chip->Plugged() ? 1 : 0;
        if (w2 != nullptr) {
            const usbdev::W2State state = w2->State();
            status.reportsTaken = uint32_t(state.reportsTaken);
            status.reportMode = state.reportMode;
            status.outputBits = state.outputBits;
            status.gpioOutput = state.gpioOutput;
            status.gpioDirection = state.gpioDirection;
            status.gpioInputs = state.gpioInputs;
            std::memcpy(status.buzzerPattern, state.buzzerPattern, sizeof(status.buzzerPattern));
            std::memcpy(status.ledTiming, state.ledTiming, sizeof(status.ledTiming));
            std::memcpy(status.ledBlink, state.ledBlink, sizeof(status.ledBlink));
            std::memcpy(status.spiTransfer, state.spiTransfer, sizeof(status.spiTransfer));
        } else {
            status.reportsTaken = uint32_t(w1->RegisterReads());
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(&status);
        data->assign(bytes, bytes + sizeof(status));
        return STATUS_SUCCESS;
    }
    case MachineOp::UsbEeprom:
        if (w2 == nullptr || request.arg1 + input.size() > size_t(usbdev::CW2Chip::kEepromBytes))
            return STATUS_INVALID_PARAMETER;
        if (!input.empty())
            w2->SetEeprom(int(request.arg1), input);
        *data = w2->Eeprom();
        return STATUS_SUCCESS;
    case MachineOp::UsbRegister:
        if (w1 == nullptr || (request.arg1 & 0xFFFF) >= uint32_t(usbdev::CW1Chip::kRegisters))
            return STATUS_INVALID_PARAMETER;
        w1->SetRegister(int(request.arg1 & 0xFFFF), uint16_t(request.arg1 >> 16));
        return STATUS_SUCCESS;
    case MachineOp::UsbSpiAnswer: {
        if (w2 == nullptr || request.arg1 > 0xFFFFFF)
            return STATUS_INVALID_PARAMETER;
        const uint8_t bytes[3] = {uint8_t(request.arg1), uint8_t(request.arg1 >> 8), uint8_t(request.arg1 >> 16)};
        w2->SetSpiAnswer(bytes);
        return STATUS_SUCCESS;
    }
    case MachineOp::UsbSendReport:
        if (!device.chip->SendUnasked(input))
            return STATUS_INVALID_PARAMETER;
        Deliver(index);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace cardhost
