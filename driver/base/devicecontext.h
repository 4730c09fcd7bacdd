// The driver's part of the device extension, behind the area port class
// reserves at its front, and the driver's private device-control codes.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "interfaces.h"
#include "notify.h"
#include "timers.h"

#define IOCTL_LX_CHANNEL_0      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x820, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_LX_CHANNEL_1      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x821, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_LX_STREAM_REQUEST CTL_CODE(FILE_DEVICE_UNKNOWN, 0x822, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_UVEK_REQUEST      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x823, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_LX_CHANNEL_0 == 0x222080 && IOCTL_UVEK_REQUEST == 0x22208C, "private control codes");

// Handler of a private request. It gets the system buffer with the real input
// and output lengths and reports in *BytesReturned how many bytes of output it
// wrote (never more than OutputLength).
typedef NTSTATUS (*PFN_PRIVATE_REQUEST)(PVOID Context, PVOID SystemBuffer, ULONG InputLength, ULONG OutputLength,
                                        PULONG BytesReturned);

// Resets one of the four mapping records of the ASIO user-buffer map.
typedef VOID (*PFN_USER_BUFFER_RESET)(PVOID Context, ULONG Record);

// Pair slots of WavePorts and MiniportExts; slot 2 is never filled.
#define PAIR_SLOT_ANALOG    0
#define PAIR_SLOT_DIGITAL   1
#define PAIR_SLOT_WAVEIN    3
#define PAIR_SLOT_CONVERTER 4
#define PAIR_SLOTS          5

#define ONE_SHOT_TIMERS 3

typedef struct _DeviceContext {
    PADAPTERCOMMON AdapterCommon;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    PPORTWAVECYCLIC WavePorts[PAIR_SLOTS];
    PMINIPORTEXT MiniportExts[PAIR_SLOTS];
    PUVEKCHANNELDISPATCH UvekChannel;  // no reference held
    CNotificationList* NotificationList;
    PUNKNOWN PeriodicTimer;
    PVOID UserBufferMap;
    PFN_PRIVATE_REQUEST UserBufferHandler;
    PFN_USER_BUFFER_RESET UserBufferReset;
    PVOID Channel0Context;
    PFN_PRIVATE_REQUEST Channel0Handler;
    PVOID StreamRequestContext;
    PFN_PRIVATE_REQUEST StreamRequestHandler;
    PUNKNOWN OneShotTimers[ONE_SHOT_TIMERS];
} DeviceContext, *PDeviceContext;

// Extension size handed to PcAddAdapterDevice.
#define DEVICE_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceContext))

inline PDeviceContext GetDeviceContext(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL || DeviceObject->DeviceExtension == NULL) {
        return NULL;
    }
    return reinterpret_cast<PDeviceContext>(static_cast<PUCHAR>(DeviceObject->DeviceExtension) +
                                            PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
