// The simulated machine the card host runs: the clock (in real time, or
// stepped by machine requests), the machine's folders inside the Wine prefix, the card on the I/O bus, and the
// driver loaded, added and started for it as the system does at boot; taken
// down in the reverse order at exit.
#pragma once

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/card.h"
#include "wdk/iomgr_sim.h"
#include "cardhost/protocol.h"
#include "hostclock.h"
#include "ntddk.h"
#include "server.h"
#include "settings.h"
#include "usbdevices.h"

namespace cardhost {

class CMachine {
public:
    static constexpr ULONG_PTR kPortBase = 0xE000;
    static constexpr ULONG kVector = 17;

    // The machine's clock follows `clock`: real time, or stepped.
    explicit CMachine(CHostClock& clock) : m_Clock(clock) {}
    ~CMachine();
    CMachine(const CMachine&) = delete;
    CMachine& operator=(const CMachine&) = delete;

    NTSTATUS Start(const HostSettings& settings);
    // Removes the device, powers the card down and unloads the driver.
    VOID Stop();

    card::Card& Card() { return *m_Card; }
    CUsbDevices& UsbDevices() { return m_Usb; }

    // The machine's device nodes as the system lists them: the PCI bus,
    // while it is present the card's function with its driver, then the
    // USB devices' nodes.
    std::vector<DeviceNode> DeviceNodes() const;
    // What an installation of the card's driver records, one "key=value" a
    // line: the card's node (instance, hardware-id and compatible-id lines,
    // service, driver-key, description), the version text the driver reports
    // (driver-version; none from a driver that reports none), its topology
    // interface paths (topology) and the low-latency channel's check key the
    // driver holds (uvek-check-key, 16 hex digits), which the client must share.
    std::string Describe() const;

    // Answers a machine request (test hooks): plugs a jack or the headphones,
    // lists the DSP's parameters as {slot, value} words, reads a chip
    // register, a serial device's registers or the GPIO pins, takes what a
    // playback DMA channel played, suspends or resumes the machine, reads or
    // changes the flash image, reads the HDMI controller and sets its
    // faults, or reads the S/PDIF transmitter's state or a key of the
    // machine's registry. `input` holds the bytes that followed the request.
    NTSTATUS HandleMachineRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                  std::vector<uint8_t>* data);

private:
    // Sleeps as the system does: D3 goes down the device stack, then the card
    // loses power. Resume gives the card power back before D0 goes down.
    NTSTATUS Suspend();
    NTSTATUS Resume();
    // The card pulled from the bus and put back: its device is removed (the
    // driver's files closed) and later added and started again.
    NTSTATUS RemoveCard();
    NTSTATUS InsertCard();
    NTSTATUS StartCard();
    NTSTATUS HandleFlashRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                                std::vector<uint8_t>* data);
    NTSTATUS HandleHdmiRequest(const MachineRequest& request, const std::vector<uint8_t>& input,
                               std::vector<uint8_t>* data);
    NTSTATUS ReadSerialRegisters(SerialBus bus, uint32_t address, std::vector<uint8_t>* data);
    // The subkeys and values of the machine's registry key whose path is the
    // text in `input`.
    NTSTATUS ReadRegistryKey(const std::vector<uint8_t>& input, std::vector<uint8_t>* data);
    bool SetCaptureSource(const std::string& spec);
    bool SetCaptureSource(ULONG channel, const std::string& spec);
    // Puts the settings-file values under the driver's "Settings" key, as
    // an installation does before the device first starts.
    NTSTATUS WriteDriverSettings(const HostSettings& settings);
    // Appends what the card played to the played-signal file, and what the
    // S/PDIF transmitter sent to its file, every 200 ms of the clock until
    // Stop.
    VOID RecordPlayed();
    VOID TakePlayed();

    CHostClock& m_Clock;
    CHostClock::TurnId m_PlayedTurn = 0;
    std::unique_ptr<card::Card> m_Card;
    CUsbDevices m_Usb;
    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    wdk::iomgr::PhysicalDeviceDescription m_Description;
    uint64_t m_UvekCheckKey = 0;
    std::string m_Service;
    std::unique_ptr<card::WavRecorder> m_Played;
    std::ofstream m_SpdifOut;
    std::thread m_PlayedThread;
    std::mutex m_StopLock;
    std::condition_variable m_StopSignal;
    bool m_bStopping = false;
    bool m_bSuspended = false;
};

}  // namespace cardhost
