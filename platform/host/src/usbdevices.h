// The machine's USB devices (--usb-device KIND:VID:PID): the maker's USB
// audio device under the machine's USB host controller and root hub, with
// its HID chip (the W1 or W2 stand-in of platform/usbdev) as a HID collection
// below it. Clients open the collection's interface path, write output
// reports and get the chip's input reports posted to them as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardhost/protocol.h"
#include "ntddk.h"
#include "server.h"
#include "usbdev/hidchip.h"
#include "wdk/iomgr_sim.h"

namespace cardhost {

struct UsbDeviceConfig {
    bool w2 = false;  // the I/O chip; else the register chip
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// "w1:4B6E:0103" or "w2:VID:PID", the ids in hex.
bool ParseUsbDevice(const std::string& text, UsbDeviceConfig* config);

class CUsbDevices {
public:
    // Input reports for a client's open handle; an empty report: the device is gone.
    using Poster = std::function<void(ULONG client, uint64_t handle, const std::vector<uint8_t>& report)>;

    CUsbDevices() = default;
    CUsbDevices(const CUsbDevices&) = delete;
    CUsbDevices& operator=(const CUsbDevices&) = delete;

    VOID Add(const UsbDeviceConfig& config);
    VOID SetPoster(Poster poster);

    // With any device: the host controller, its root hub and each plugged
    // device's audio function and HID collection.
    VOID AppendNodes(const std::string& busId, std::vector<DeviceNode>* nodes) const;
    // The HID collections' interfaces, when `category` is null or the HID class.
    VOID AppendInterfaces(const GUID* category, std::vector<wdk::iomgr::DeviceInterface>* interfaces) const;

    // FALSE when the path is neither a HID collection's nor, with any device,
    // the host controller's ("\\.\HCD0"); else the open's status.
    bool Open(ULONG client, const std::u16string& path, NTSTATUS* status, uint64_t* handle);
    bool Owns(ULONG client, uint64_t handle) const;
    NTSTATUS Close(ULONG client, uint64_t handle);
    VOID CloseClient(ULONG client);
    NTSTATUS Write(ULONG client, uint64_t handle, const uint8_t* report, size_t bytes);
    // The HID class's requests on an open handle; the host controller's
    // driver key name on the controller's.
    NTSTATUS Control(ULONG client, uint64_t handle, ULONG code, std::vector<uint8_t>* output, ULONG* returned);

    static bool IsUsbOp(uint32_t op) {
        return op >= uint32_t(MachineOp::UsbPlug) && op <= uint32_t(MachineOp::UsbSendReport);
    }
    NTSTATUS HandleMachineRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                  std::vector<uint8_t>* data);

private:
    struct Device {
        UsbDeviceConfig config;
        std::unique_ptr<usbdev::CHidChip> chip;
        std::string audioId;
        std::string hidId;
        std::u16string path;
    };
    struct OpenHandle {
        ULONG client;
        size_t device;
        bool gone;
    };

    // A handle's device index when it is open on the host controller.
    static constexpr size_t kController = SIZE_MAX;

    NTSTATUS ControllerControl(ULONG code, std::vector<uint8_t>* output, ULONG* returned);
    // Posts what the chip has queued to every handle open on it (m_Lock held).
    VOID Deliver(size_t device);

    mutable std::mutex m_Lock;
    std::vector<Device> m_Devices;
    std::map<uint64_t, OpenHandle> m_Handles;
    uint64_t m_NextHandle = 0x4849440000000001ull;  // apart from the driver's file handles
    Poster m_Poster;
};

}  // namespace cardhost
