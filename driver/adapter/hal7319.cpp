// CHAL7319: composition, interfaces, the board queries the miniports ask,
// file helpers, adapter work items and teardown.
#include "hal7319.h"

#include "halcontrol.h"

#include "regaccess.h"
#include "pooltag.h"
#include "controlcodes.h"

#define WORK_POOL_TAG PoolTag("HWrk")
#define FILE_POOL_TAG PoolTag("File")

namespace {

struct ADAPTER_WORK {
    PIO_WORKITEM WorkItem;
    CHAL7319* Adapter;
    PFN_ADAPTER_WORK Routine;
    PVOID Context;
};

}  // namespace

CHAL7319::CHAL7319(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
    KeInitializeSpinLock(&m_RegisterLock);
    KeInitializeEvent(&m_WorkIdle, NotificationEvent, TRUE);
    KeInitializeMutex(&m_DspCommandMutex, 0);
    m_ulChipModel = 0xFFFFFFFF;
    for (ULONG i = 0; i < RTL_NUMBER_OF(m_lAntiPopSlot); ++i) {
        m_lAntiPopSlot[i] = ANTIPOP_IDLE;
    }
}

STDMETHODIMP_(NTSTATUS) CHAL7319::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IAdapterCommon)) {
        *Object = PVOID(static_cast<PADAPTERCOMMON>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IAdapterPowerManagement)) {
        *Object = PVOID(static_cast<PADAPTERPOWERMANAGEMENT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IHalControl)) {
        *Object = PVOID(static_cast<PHALCONTROL>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IHalPortInfo)) {
        *Object = PVOID(static_cast<PHALPORTINFO>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IHalAsio)) {
        *Object = PVOID(static_cast<PHALASIO>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IAdapterCommon

STDMETHODIMP_(PDEVICE_OBJECT) CHAL7319::GetDeviceObject() {
    return m_pDeviceObject;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::GetDeviceInfo(PDEVICE_INFO_RECORD Record) {
    if (m_ulChipModel == 0xFFFFFFFF) {
        ULONG model = 0xFFFFFFFF;
        if (NT_SUCCESS(Control(CONTROL_CHIP_MODEL, &model, sizeof(model)))) {
            m_ulChipModel = model;
        }
    }
    Record->Ids = m_HardwareIds;
    Record->ChipModel = m_ulChipModel;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::PreDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------- IAdapterPowerManagement

STDMETHODIMP_(NTSTATUS) CHAL7319::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    if (NewStateQuery.DeviceState >= PowerDeviceD0 && NewStateQuery.DeviceState <= PowerDeviceD3) {
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IHalControl

STDMETHODIMP_(NTSTATUS) CHAL7319::Reserved3() {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::Reserved10() {
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::GetBoardType(PULONG BoardType) {
    *BoardType = 2;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::CreateTopoHelper(ULONG Which) {
    PAGED_CODE();
    if (Which == 0) {
        // The analog pair's wave port now exists for the engines' buffers.
        NTSTATUS status = CreateDmaEngines();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    CreateRecordSourceHelpers();
    return STATUS_SUCCESS;
}

ULONG CHAL7319::ReadSettingDword(PCWSTR Name, ULONG Default) {
    ULONG value = Default;
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, &value, sizeof(value), Name);
    return value;
}

// 1 when the named "Disable..." setting (default 0) is 0.
ULONG CHAL7319::InputSettingAnswer(PCWSTR Name) {
    return ReadSettingDword(Name, 0) == 0 ? 1 : 0;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::DisableRecording(ULONG Selector, PULONG Block) {
    if (Block == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    if (Selector == 0) {
        Block[0] = ReadSettingDword(WSTR("DisableRecording"), 0) != 0 ? 1 : 3;
        Block[1] = 255;
        for (ULONG i = 2; i <= 5; ++i) {
            Block[i] = m_ulChipModel == 7317 ? 0x70 : 0xF0;
        }
        if (IsDesign(DesignA10B, DesignA107, DesignA104)) {
            Block[6] = 0x1F;
        } else if (IsDesign(DesignA103, DesignA102, DesignA101)) {
            Block[6] = 8;
        } else if (m_ulChipModel == 7317 || m_ulChipModel == 7318) {
            Block[6] = 0;
        } else {
            Block[6] = 0x7F;
        }
        Block[7] = 0x3FF;
        for (ULONG i = 8; i <= 11; ++i) {
            Block[i] = 6;
        }
        if (m_HardwareIds.SubsystemVendorId == kSubsystemVendorMain) {
            Block[12] = 17;
        } else {
            Block[12] = m_ulChipModel == 7319 ? 0 : 0xFFFFFFFF;
        }
        // Without the DSP the master volume and mute have no hardware of
        // their own.
        if (!IsDspBoard() && m_pHalControlObject != NULL) {
            m_pHalControlObject->SetTarget(20, NULL);
            m_pHalControlObject->SetTarget(21, NULL);
        }
        RtlCopyMemory(m_CapabilityBlock, Block, sizeof(m_CapabilityBlock));
        return STATUS_SUCCESS;
    }

    if (Selector == 1) {
        Block[0] = 1;
        Block[1] = 255;
        RtlCopyMemory(m_CapabilityBlock, Block, sizeof(m_CapabilityBlock));
        return STATUS_SUCCESS;
    }

    RtlCopyMemory(m_CapabilityBlock, Block, sizeof(m_CapabilityBlock));
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(ULONG) CHAL7319::ApplyInputDisables(ULONG Selector, ULONG Port) {
    if (Selector == 1) {
        return Port == 12 ? 1 : 0;
    }
    if (Selector != 0) {
        return 0;
    }

    BOOLEAN hasSecondAc97 = m_pAc97Codecs[1] != NULL;
    switch (Port) {
    case 0:
        return IsDesign(DesignA108) ? 0 : InputSettingAnswer(WSTR("DisableLineIn"));
    case 1:
        return InputSettingAnswer(WSTR("DisableAUX"));
    case 2:
        if (IsDesign(DesignA10B, DesignA10A, DesignA108, DesignA107, DesignA105, DesignA104, Design5431, DesignA110)) {
            return 0;
        }
        return InputSettingAnswer(WSTR("DisableCD"));
    case 3:
        return InputSettingAnswer(WSTR("DisableMic"));
    case 5:
        return hasSecondAc97 ? 1 : 0;
    case 6:
        return InputSettingAnswer(WSTR("DisableStereoMix"));
    case 9:
        return ReadSettingDword(WSTR("DisableSurround"), 0) != 0 ? 0 : static_cast<ULONG>(m_PortTable[9].Value);
    case 10:
        return ReadSettingDword(WSTR("DisableCenterLfe"), 0) != 0 ? 0 : static_cast<ULONG>(m_PortTable[10].Value);
    case 11:
        if (IsDesign(DesignA103, DesignA102)) {
            return 0;
        }
        return ReadSettingDword(WSTR("DisableBack"), 0) != 0 ? 0 : static_cast<ULONG>(m_PortTable[11].Value);
    case 12:
        ReadSettingDword(WSTR("DisableSpdifOut"), 0);
        return 0;
    case 13:
        if (IsDesign(DesignA10B, DesignA108, DesignA107, DesignA105, DesignA104, DesignA110)) {
            return 0;
        }
        return InputSettingAnswer(WSTR("DisableSpdifIn"));
    case 14:
        return (hasSecondAc97 || IsDesign(DesignA10B, DesignA10A, DesignA107, DesignA105, DesignA103, DesignA110)) ? 1
                                                                                                                   : 0;
    case 15:
        return IsDesign(DesignA10D) ? InputSettingAnswer(WSTR("DisableALT")) : 0;
    case 16:
        return IsDesign(DesignA104, DesignA102, DesignA101) ? InputSettingAnswer(WSTR("DisableFrontMic")) : 0;
    default:
        return 0;
    }
}

STDMETHODIMP_(ULONG) CHAL7319::IsFeatureAvailable(ULONG Selector, ULONG Feature) {
    if (Selector != 0) {
        return 0;
    }
    switch (Feature) {
    case 6:
        return (m_ulDisableMicBoost & 1) ? 0 : 1;
    case 7:
        return (m_ulDisableMicBoost & 2) ? 0 : 1;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
    case 15:
    case 18:
    case 19:
    case 20:
    case 21:
        return 1;
    case 16:
        return (m_pAc97Codecs[1] != NULL || m_ucFernoCDSpdifIn != 0 || m_ucGpio6SpdifIn != 0) ? 1 : 0;
    case 22:
        return m_ulMixWave & 1;
    case 23:
        return (m_ulMixWave >> 1) & 1;
    default:
        return 0;
    }
}

STDMETHODIMP_(NTSTATUS) CHAL7319::GetNodeControl(ULONG Kind, ULONG SettingIndex, PNODE_CONTROL_RECORD Record) {
    if (Record == NULL || Kind > 1) {
        return STATUS_UNSUCCESSFUL;
    }
    IFxParamNode* object =
        Kind == 0 ? static_cast<IFxParamNode*>(m_pHalControlObject) : static_cast<IFxParamNode*>(m_pHalControlObject2);
    Record->Object = object;
    if (object == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NODE_QUERY_RECORD query = {};
    query.SettingIndex = SettingIndex;
    NTSTATUS status = object->GetProperty(&query, sizeof(query), NULL);
    if (NT_SUCCESS(status)) {
        Record->TwoChannels = query.TwoChannels;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::GetPinConfig(ULONG Selector, ULONG PinKind, PPinJackConfig Config) {
    if (Config == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < 4; ++i) {
        Config->ConnectionType[i] = 1;  // 3.5 mm jack
        Config->GeoLocation[i] = 1;     // rear
        Config->GenLocation[i] = 0;
        Config->PortConnection[i] = 0;
        Config->Connected[i] = 1;
    }
    if (Selector != 0) {
        return STATUS_SUCCESS;
    }

    auto single = [Config](ULONG color) {
        Config->Count = 1;
        Config->ChannelMapping[0] = 3;
        Config->Color[0] = color;
    };
    auto jacks = [Config](ULONG count, const ULONG* mappings, const ULONG* colors) {
        Config->Count = count;
        for (ULONG i = 0; i < count; ++i) {
            Config->ChannelMapping[i] = mappings[i];
            Config->Color[i] = colors[i];
        }
    };
    static const ULONG kOutputMappings[4] = {3, 0x30, 0xC, 0x600};

    switch (PinKind) {
    case 0:
    case 12:
    case 14:
        return STATUS_UNSUCCESSFUL;
    case 1:
        single(IsDesign(DesignA103) ? 0xFF0080 : 0x0000FF);
        break;
    case 4:
        single(0xFF0080);
        break;
    case 13:
        if (IsDesign(DesignA103, DesignA102)) {
            static const ULONG colors[3] = {0x00FF00, 0x000000, 0xFF8000};
            jacks(3, kOutputMappings, colors);
        } else if (IsDesign(DesignA101)) {
            static const ULONG colors[4] = {0x00FF00, 0x000000, 0xFF8000, 0x000000};
            jacks(4, kOutputMappings, colors);
        } else if (IsDesign(DesignA107, Design14C3A, Design14C3B, DesignA108)) {
            single(0);
        } else {
            static const ULONG colors[4] = {0x00FF00, 0x000000, 0xFF8000, 0x808080};
            jacks(4, kOutputMappings, colors);
        }
        break;
    case 18:
        single(0xFF0080);
        Config->GeoLocation[0] = 2;  // front
        break;
    default:
        single(0);
        break;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IHalPortInfo, IHalAsio

STDMETHODIMP_(NTSTATUS) CHAL7319::GetPortAddress(ULONG PortType, PULONG Address) {
    if (PortType != HAL_PORT_UART) {
        return STATUS_UNSUCCESSFUL;
    }
    *Address = m_ulIoBase + REG_UART_DATA;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::GetAsioCaps(PULONG Block) {
    if (Block == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Block, m_CapabilityBlock, sizeof(m_CapabilityBlock));
    for (ULONG i = 8; i <= 11; ++i) {
        if (Block[i] != 0) {
            Block[i] = (Block[i] & ~0x4u) | 0x8;  // 24-bit samples travel in 32 bits
        }
    }
    for (ULONG i = 2; i <= 5; ++i) {
        Block[i] = 0x6F0;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- files

VOID CHAL7319::OpenFileForRead(PCWSTR ObjectName, PHANDLE Handle) {
    PAGED_CODE();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ObjectName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwCreateFile(Handle, GENERIC_READ, &attributes, &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        *Handle = NULL;
    }
}

VOID CHAL7319::CloseFile(PHANDLE Handle) {
    PAGED_CODE();
    if (*Handle != NULL) {
        ZwClose(*Handle);
        *Handle = NULL;
    }
}

ULONG CHAL7319::ReadWholeFile(HANDLE Handle, PVOID* Buffer) {
    PAGED_CODE();
    *Buffer = NULL;
    if (Handle == NULL) {
        return 0;
    }
    FILE_STANDARD_INFORMATION info;
    IO_STATUS_BLOCK ioStatus;
    if (!NT_SUCCESS(ZwQueryInformationFile(Handle, &ioStatus, &info, sizeof(info), FileStandardInformation)) ||
        info.AllocationSize.QuadPart <= 0 || info.AllocationSize.QuadPart > MAXULONG) {
        return 0;
    }
    ULONG size = static_cast<ULONG>(info.AllocationSize.QuadPart);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, size, FILE_POOL_TAG);
    if (block == NULL) {
        return 0;
    }
    RtlZeroMemory(block, size);
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    ZwReadFile(Handle, NULL, NULL, NULL, &ioStatus, block, size, &offset, NULL);
    *Buffer = block;
    return static_cast<ULONG>(ioStatus.Information);
}

// ---------------------------------------------------------------- work items

NTSTATUS CHAL7319::QueueWork(PFN_ADAPTER_WORK Routine, PVOID Context) {
    auto work = static_cast<ADAPTER_WORK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ADAPTER_WORK), WORK_POOL_TAG));
    if (work == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->WorkItem = IoAllocateWorkItem(m_pDeviceObject);
    if (work->WorkItem == NULL) {
        ExFreePoolWithTag(work, WORK_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->Adapter = this;
    work->Routine = Routine;
    work->Context = Context;
    if (InterlockedIncrement(&m_lPendingWork) == 1) {
        KeClearEvent(&m_WorkIdle);
    }
    IoQueueWorkItem(work->WorkItem, WorkItemRoutine, DelayedWorkQueue, work);
    return STATUS_SUCCESS;
}

VOID CHAL7319::WorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    auto work = static_cast<ADAPTER_WORK*>(Context);
    CHAL7319* adapter = work->Adapter;
    IoFreeWorkItem(work->WorkItem);
    work->Routine(adapter, work->Context);
    ExFreePoolWithTag(work, WORK_POOL_TAG);
    if (InterlockedDecrement(&adapter->m_lPendingWork) == 0) {
        KeSetEvent(&adapter->m_WorkIdle, 0, FALSE);
    }
}

VOID CHAL7319::DetachNotificationList() {
    m_pNotificationList = NULL;
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&m_WorkIdle, Executive, KernelMode, FALSE, NULL);
}

// ---------------------------------------------------------------- teardown

VOID CHAL7319::CancelOneShot(ULONG Timer) {
    if (m_pOneShotTimers[Timer] == NULL) {
        return;
    }
    if (InterlockedExchange(&m_lAntiPopSlot[Timer], ANTIPOP_IDLE) != ANTIPOP_IDLE) {
        m_pOneShotTimers[Timer]->Cancel();
    }
    m_pOneShotTimers[Timer]->Release();
    m_pOneShotTimers[Timer] = NULL;
}

CHAL7319::~CHAL7319() {
    if (m_pInterruptSync != NULL) {
        m_pInterruptSync->CallSynchronizedRoutine(MaskAllSynchronized, this);
        if (m_bInterruptConnected) {
            m_pInterruptSync->Disconnect();
        }
        m_pInterruptSync->Release();
        m_pInterruptSync = NULL;
    }

    // The anti-pop sequences end first: their DPCs may queue work.
    CancelOneShot(TimerRecordAntiPop);
    CancelOneShot(TimerSpeakerAntiPop);
    CancelOneShot(TimerOutputAntiPop);

    // Nothing queued for this adapter may run once it is freed: wait for
    // queued DPCs and for every work item in flight.
    RemoveDpcs();
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&m_WorkIdle, Executive, KernelMode, FALSE, NULL);
    ReleaseDmaEngines();

    if (m_ulIoBase != 0) {
        if (IsDesign(DesignA10B)) {
            WriteRegByte(REG_BOARD_BITS, 0, BOARD_DSP_RUN);
            WriteTwoWireByte(1, 0x81, 0x30);
        } else if (IsDesign(DesignA104)) {
            WriteTwoWireByte(1, 0x81, 0x30);
        }
        if (m_usGpioAntipop != 0) {
            WriteRegWord(REG_GPIO_DATA, 0, m_usGpioAntipop);
        }
    }

    ReleaseNodeControls();
    m_pDspCodec = NULL;
    for (ULONG i = 0; i < DAC_SLOTS; ++i) {
        if (m_pDacs[i] != NULL) {
            m_pDacs[i]->Release();
            m_pDacs[i] = NULL;
        }
    }
    if (m_pAuxCodec != NULL) {
        m_pAuxCodec->Release();
        m_pAuxCodec = NULL;
    }
    for (ULONG i = 0; i < AC97_SLOTS; ++i) {
        if (m_pAc97Codecs[i] != NULL) {
            m_pAc97Codecs[i]->Release();
            m_pAc97Codecs[i] = NULL;
        }
    }

    if (m_pPeriodicTimer != NULL) {
        if (m_bEnableUartPort && m_ulIoBase != 0) {
            StopHdmiLink();
            WriteRegByte(REG_UART_COMMAND, 0xFF, 0xFF);
        }
        m_pPeriodicTimer->Release();
        m_pPeriodicTimer = NULL;
    }
    // A timer callback of this adapter may still be running on another processor.
    KeFlushQueuedDpcs();
}
