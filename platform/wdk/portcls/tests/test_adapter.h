// A small adapter driver for the port-class tests: a topology filter with one
// volume node and a WaveCyclic filter with a render pin, an interrupt service
// routine, and a private control code that maps a non-paged block for the
// calling client. What the framework hands it is recorded for the tests.
#pragma once

#include <vector>

#include "portcls.h"

namespace testadapter {

constexpr ULONG kInterruptVector = 7;
constexpr ULONG_PTR kIoBase = 0x3000;
constexpr ULONG kDmaBufferBytes = 4000;
constexpr ULONG kMappedBlockBytes = 8192;
// The MPU-401 UART's two ports within the adapter's range ("Uart" subdevice).
constexpr ULONG_PTR kUartBase = kIoBase + 0x20;

// METHOD_BUFFERED: maps the driver's block into the caller and returns its
// user address (8 bytes); also records the request's lengths.
#define IOCTL_TEST_MAP_BLOCK CTL_CODE(FILE_DEVICE_UNKNOWN, 0x821, METHOD_BUFFERED, FILE_ANY_ACCESS)

struct RecordedPropertyRequest {
    PUNKNOWN majorTarget;
    PUNKNOWN minorTarget;
    ULONG node;
    ULONG verb;
    ULONG instanceSize;
    LONG channel;  // the first LONG of the instance data
    ULONG valueSize;
    bool irpPresent;
};

struct CopyRecord {
    ULONG offset;  // in the DMA buffer
    std::vector<UCHAR> data;
};

struct State {
    // Topology
    PUNKNOWN topologyMiniport = nullptr;  // the IMiniportTopology the port got
    PPORTTOPOLOGY topologyPort = nullptr;
    std::vector<DEVICE_POWER_STATE> miniportPower;  // IPowerNotify of the topology miniport
    std::vector<DEVICE_POWER_STATE> adapterPower;   // IAdapterPowerManagement
    std::vector<RecordedPropertyRequest> propertyRequests;
    LONG volume = 0;
    // Wave
    PUNKNOWN stream = nullptr;  // the last stream's IMiniportWaveCyclicStream
    std::vector<KSSTATE> streamStates;
    std::vector<CopyRecord> copies;
    ULONG hardwarePosition = 0;
    PSERVICEGROUP serviceGroup = nullptr;
    PPORTWAVECYCLIC wavePort = nullptr;
    PUCHAR dmaBuffer = nullptr;
    // Interrupt
    PINTERRUPTSYNC interruptSync = nullptr;
    bool adapterInterruptPending = false;  // the adapter claims the line only then
    ULONG interrupts = 0;
    KIRQL interruptIrql = 0;
    // Requests and mappings
    ULONG lastInputLength = 0;
    ULONG lastOutputLength = 0;
    LONGLONG lastSystemBufferOffset = -1;
    PVOID mappedBlock = nullptr;
    PMDL mappedMdl = nullptr;
    PVOID userAddress = nullptr;
};

State& Recorded();
VOID ResetRecorded();

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace testadapter
