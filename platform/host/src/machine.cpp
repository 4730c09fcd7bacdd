#include "machine.h"

#include <chrono>
#include <filesystem>

#include "devicecontext.h"
#include "testdriver.h"
#include "wdk/iomgr_sim.h"
#include "wdk/sim.h"

namespace cardhost {

namespace {

constexpr ULONG kCaptureChannel = 4;
constexpr ULONG kPlaybackChannel = 0;
// D0 and D3 as the card's power control counts them.
constexpr ULONG kCardD0 = 1;
constexpr ULONG kCardD3 = 4;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

CMachine::~CMachine() {
    Stop();
}

NTSTATUS CMachine::Start(const HostSettings& settings) {
    wdk::clock::SetMode(wdk::clock::Mode::RealTime);
    wdk::SetLogEcho(true);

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
    NTSTATUS status = wdk::iomgr::AddDevice(m_Driver, description, &m_Pdo);
    if (!NT_SUCCESS(status)) {
        m_Pdo = nullptr;
        DbgPrint("[CMachine::Start] AddDevice failed 0x%08X\n", status);
        return status;
    }
    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw = {
        wdk::iomgr::PortResource(kPortBase, card::Card::kIoPortLength),
        wdk::iomgr::InterruptResource(kVector, kVector)};
    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated = {
        wdk::iomgr::PortResource(kPortBase, card::Card::kIoPortLength),
        wdk::iomgr::InterruptResource(kVector, wdk::iomgr::DeviceIrqlForVector(kVector))};
    status = wdk::iomgr::StartDevice(m_Pdo, raw, translated);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CMachine::Start] the device did not start: 0x%08X\n", status);
        return status;
    }

    if (!settings.playedWav.empty()) {
        m_Played = std::make_unique<card::WavRecorder>(settings.playedWav);
        m_PlayedThread = std::thread([this] { RecordPlayed(); });
    }
    return STATUS_SUCCESS;
}

bool CMachine::SetCaptureSource(const std::string& spec) {
    card::Card::Guard guard(*m_Card);
    card::DmaController& dma = m_Card->Dma();
    if (spec == "silence")
        return dma.SetSilence(kCaptureChannel);
    if (spec == "loopback")
        return dma.SetLoopback(kCaptureChannel, kPlaybackChannel);
    if (spec.rfind("tone:", 0) == 0)
        return dma.SetTone(kCaptureChannel, std::atof(spec.c_str() + 5), 0.5);
    if (spec.rfind("wav:", 0) == 0)
        return dma.SetWavFile(kCaptureChannel, spec.substr(4), true);
    return false;
}

VOID CMachine::TakePlayed() {
    card::PlayedSignal played;
    {
        card::Card::Guard guard(*m_Card);
        played = m_Card->Dma().TakePlayed(kPlaybackChannel);
    }
    if (!played.bytes.empty() && !m_Played->Append(played))
        DbgPrint("[CMachine::TakePlayed] the played signal changed format; this piece is not kept\n");
}

VOID CMachine::RecordPlayed() {
    std::unique_lock lock(m_StopLock);
    while (!m_bStopping) {
        m_StopSignal.wait_for(lock, std::chrono::milliseconds(200));
        lock.unlock();
        TakePlayed();
        lock.lock();
    }
}

VOID CMachine::Stop() {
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
    m_Played.reset();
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
