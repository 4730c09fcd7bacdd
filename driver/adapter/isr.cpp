// CHAL7319 interrupt path: the service routine masks each pending source and
// queues its DPC; the DPC queues a passive-level work item, which does the
// work and unmasks the source again.
#include "hal7319.h"
#include "halcontrol.h"

namespace {

struct SyncWrite {
    CHAL7319* Adapter;
    USHORT Bits;
    BOOLEAN Enable;
};

struct SyncPowerState {
    CHAL7319* Adapter;
    ULONG State;
};

}  // namespace

// ---------------------------------------------------------------- masking

// Read-modify-write of the enable word without the register lock: only
// under the interrupt-sync lock, which every writer of 0x44 holds.
VOID CHAL7319::ChangeEnableBits(USHORT Bits, BOOLEAN Enable) {
    auto port = reinterpret_cast<PUSHORT>(RegisterAddress(REG_INT_ENABLE));
    USHORT value = READ_PORT_USHORT(port);
    value = Enable ? static_cast<USHORT>(value | Bits) : static_cast<USHORT>(value & ~Bits);
    WRITE_PORT_USHORT(port, value);
    StoreShadow(REG_INT_ENABLE, value, sizeof(USHORT));
}

NTSTATUS CHAL7319::ChangeSourcesSynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext) {
    auto write = static_cast<SyncWrite*>(DynamicContext);
    write->Adapter->ChangeEnableBits(write->Bits, write->Enable);
    return STATUS_SUCCESS;
}

VOID CHAL7319::ChangeSources(USHORT Bits, BOOLEAN Enable) {
    if (Bits == 0 || m_pInterruptSync == NULL) {
        return;
    }
    // Disconnected (a low-power state or the way back from it): the bits wait
    // in the shadow and reach the chip once the interrupt is connected again.
    if (!m_bInterruptConnected) {
        const USHORT enable = static_cast<USHORT>(m_RegShadow[REG_INT_ENABLE] | (m_RegShadow[REG_INT_ENABLE + 1] << 8));
        StoreShadow(REG_INT_ENABLE, Enable ? enable | Bits : enable & ~Bits, sizeof(USHORT));
        return;
    }
    SyncWrite write = {this, Bits, Enable};
    m_pInterruptSync->CallSynchronizedRoutine(ChangeSourcesSynchronized, &write);
}

VOID CHAL7319::UnmaskSources(USHORT Bits) {
    ChangeSources(Bits, TRUE);
}

VOID CHAL7319::MaskSources(USHORT Bits) {
    ChangeSources(Bits, FALSE);
}

NTSTATUS CHAL7319::MaskAllSynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext) {
    static_cast<CHAL7319*>(DynamicContext)->ChangeEnableBits(0xFFFF, FALSE);
    return STATUS_SUCCESS;
}

// The service routine decides on the power state: it changes only under the
// interrupt-sync lock while the interrupt is connected.
NTSTATUS CHAL7319::PowerStateSynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext) {
    auto change = static_cast<SyncPowerState*>(DynamicContext);
    change->Adapter->m_ulStarted = change->State;
    return STATUS_SUCCESS;
}

VOID CHAL7319::SetPowerState(ULONG State) {
    if (m_pInterruptSync == NULL || !m_bInterruptConnected) {
        m_ulStarted = State;
        return;
    }
    SyncPowerState change = {this, State};
    m_pInterruptSync->CallSynchronizedRoutine(PowerStateSynchronized, &change);
}

// ---------------------------------------------------------------- service routine

VOID CHAL7319::QueueAdapterDpc(ULONG Dpc) {
    if (m_bDpcReady[Dpc]) {
        KeInsertQueueDpc(&m_Dpcs[Dpc], NULL, NULL);
    }
}

NTSTATUS CHAL7319::InterruptService(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext) {
    auto adapter = static_cast<CHAL7319*>(DynamicContext);
    if (adapter->m_ulStarted != 1) {
        // Leaving D0, until the interrupt is disconnected (the chip still has
        // power then), a source may come up that no DPC will serve now: the
        // HDMI controller's reply, a last DMA period. Declined, it would hold
        // the shared line: mask the chip instead. The shadow keeps the
        // enables, which return in D0.
        if (!adapter->m_bInterruptConnected ||
            READ_PORT_USHORT(reinterpret_cast<PUSHORT>(adapter->RegisterAddress(REG_INT_STATUS))) == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(adapter->RegisterAddress(REG_INT_ENABLE)), 0);
        return STATUS_SUCCESS;
    }
    USHORT status = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(adapter->RegisterAddress(REG_INT_STATUS)));
    NTSTATUS result = STATUS_UNSUCCESSFUL;

    // Playback-side DMA, the AC'97-link channel included.
    static const USHORT kPlayback[] = {INT_DIGITAL_DMA, INT_PLAYBACK_DMA, INT_AC97_DMA};
    for (USHORT bit : kPlayback) {
        if (status & bit) {
            adapter->ChangeEnableBits(bit, FALSE);
            InterlockedIncrement(&adapter->m_lPlaybackInterrupts);
            adapter->QueueAdapterDpc(AdapterDpcDma);
            result = STATUS_SUCCESS;
        }
    }
    // Capture-side DMA, the S/PDIF capture channel included.
    static const USHORT kCapture[] = {INT_CAPTURE_DMA0, INT_CAPTURE_DMA1, INT_SPDIF_DMA};
    for (USHORT bit : kCapture) {
        if (status & bit) {
            adapter->ChangeEnableBits(bit, FALSE);
            if (adapter->m_ulDmaInterruptOwned == 0) {
                InterlockedIncrement(&adapter->m_lCaptureInterrupts);
                adapter->QueueAdapterDpc(AdapterDpcDma);
            }
            result = STATUS_SUCCESS;
        }
    }
    if (status & INT_SPDIF_IN) {
        adapter->ChangeEnableBits(INT_SPDIF_IN, FALSE);
        if (READ_PORT_UCHAR(adapter->RegisterAddress(REG_SPDIF_IN_STATUS)) & SPDIF_IN_CHANGED) {
            adapter->QueueAdapterDpc(AdapterDpcSpdifIn);
        }
        result = STATUS_SUCCESS;
    }
    if (status & INT_GPIO) {
        adapter->ChangeEnableBits(INT_GPIO, FALSE);
        if (adapter->m_bHasHeadphoneGpio) {
            adapter->QueueAdapterDpc(AdapterDpcHeadphone);
        } else if (adapter->m_bHasJackGpio) {
            adapter->QueueAdapterDpc(AdapterDpcJack);
        }
        result = STATUS_SUCCESS;
    }
    // 0x1000 (UART byte received): the HDMI controller's replies when the
    // adapter owns the UART; otherwise the "Uart" subdevice's routine takes it.
    if ((status & INT_UART_RECEIVE) && adapter->m_bEnableUartPort) {
        adapter->UartReceive();
        result = STATUS_SUCCESS;
    }
    return result;
}

// ---------------------------------------------------------------- DPCs

VOID CHAL7319::AdapterDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto adapter = static_cast<CHAL7319*>(DeferredContext);
    if (adapter == NULL) {
        return;
    }
    ULONG index = static_cast<ULONG>(Dpc - adapter->m_Dpcs);
    // The work item empties its slot on a worker thread while this DPC may
    // run: the slot is read and written atomically on both sides.
    auto slot = reinterpret_cast<PVOID volatile*>(&adapter->m_pWorkItems[index]);
    if (InterlockedCompareExchangePointer(slot, NULL, NULL) != NULL) {
        return;  // the queued item will see this event too
    }
    PIO_WORKITEM item = IoAllocateWorkItem(adapter->m_pDeviceObject);
    if (item == NULL) {
        DbgPrint("[CHAL7319::AdapterDpcRoutine] no work item: source %u stays masked\n", index);
        return;
    }
    InterlockedExchangePointer(slot, item);
    if (InterlockedIncrement(&adapter->m_lPendingWork) == 1) {
        KeClearEvent(&adapter->m_WorkIdle);
    }
    static const PIO_WORKITEM_ROUTINE kRoutines[ADAPTER_DPCS] = {
        SpdifInWorkItem, DmaWorkItem, HeadphoneWorkItem, JackWorkItem, UartOkWorkItem, UartNcOkWorkItem,
    };
    IoQueueWorkItem(item, kRoutines[index], DelayedWorkQueue, adapter);
}

VOID CHAL7319::InitializeDpcs() {
    BOOLEAN wanted[ADAPTER_DPCS] = {TRUE,
                                    TRUE,
                                    m_bHasHeadphoneGpio,
                                    m_bHasJackGpio,
                                    m_bEnableUartPort,
                                    BOOLEAN(m_bEnableUartPort && m_bHdmiSupport)};
    for (ULONG i = 0; i < ADAPTER_DPCS; ++i) {
        if (wanted[i]) {
            KeInitializeDpc(&m_Dpcs[i], AdapterDpcRoutine, this);
            m_bDpcReady[i] = TRUE;
        }
    }
}

VOID CHAL7319::RemoveDpcs() {
    for (ULONG i = 0; i < ADAPTER_DPCS; ++i) {
        if (m_bDpcReady[i]) {
            KeRemoveQueueDpc(&m_Dpcs[i]);
        }
    }
}

// ---------------------------------------------------------------- work items

// Frees the item of `Dpc` and clears its slot before the source is unmasked,
// so that the next interrupt can queue a new one.
VOID CHAL7319::FinishWorkItem(ULONG Dpc) {
    auto item = static_cast<PIO_WORKITEM>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pWorkItems[Dpc]), NULL));
    IoFreeWorkItem(item);
}

VOID CHAL7319::WorkItemDone() {
    if (InterlockedDecrement(&m_lPendingWork) == 0) {
        KeSetEvent(&m_WorkIdle, 0, FALSE);
    }
}

VOID CHAL7319::SpdifInWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    auto adapter = static_cast<CHAL7319*>(Context);
    adapter->FinishWorkItem(AdapterDpcSpdifIn);
    // Recording from the S/PDIF input follows the incoming rate.
    if (adapter->m_pHalControlObject != NULL && adapter->m_pHalControlObject->RecordSource() == 9) {
        WAVEFORMATEX format = adapter->m_CaptureFormat;
        adapter->DetectSpdifInFormat(&format);
        adapter->ReportCaptureFormat(&format);
    }
    adapter->WriteRegByte(REG_SPDIF_IN_STATUS, SPDIF_IN_CHANGED, SPDIF_IN_CHANGED);
    adapter->UnmaskSources(INT_SPDIF_IN);
    adapter->WorkItemDone();
}

VOID CHAL7319::HeadphoneWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    auto adapter = static_cast<CHAL7319*>(Context);
    adapter->FinishWorkItem(AdapterDpcHeadphone);
    if (adapter->m_bHasHeadphoneGpio) {
        adapter->m_ulHeadphonePlugged = adapter->ReadHeadphoneLevel();
        adapter->Signal(1, 4);
        adapter->UnmaskSources(INT_GPIO);
    }
    adapter->WorkItemDone();
}

VOID CHAL7319::JackWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    auto adapter = static_cast<CHAL7319*>(Context);
    adapter->FinishWorkItem(AdapterDpcJack);
    if (adapter->m_bHasJackGpio) {
        adapter->UpdateJackStatus();
        adapter->UnmaskSources(INT_GPIO);
    }
    adapter->WorkItemDone();
}

VOID CHAL7319::DmaWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    auto adapter = static_cast<CHAL7319*>(Context);
    adapter->FinishWorkItem(AdapterDpcDma);
    adapter->Signal(1, 10);
    InterlockedIncrement(&adapter->m_lDmaWorkItems);

    USHORT playback = 0;
    switch (adapter->m_ucPlaybackDmaMode) {
    case 0:
        adapter->ServiceEngine(BusMasterPlayback);
        playback = INT_PLAYBACK_DMA;
        break;
    case 1:
        playback = INT_DIGITAL_DMA;
        break;
    case 3:
        playback = INT_AC97_DMA;
        break;
    default:
        break;
    }
    USHORT capture = 0;
    switch (adapter->m_ucCaptureDmaMode) {
    case 4:
        adapter->ServiceEngine(BusMasterCapture);
        capture = INT_CAPTURE_DMA0;
        break;
    case 6:
    case 7:
        adapter->ServiceEngine(BusMasterCapture);
        capture = INT_CAPTURE_DMA1;
        break;
    case 8:
        capture = INT_SPDIF_DMA;
        break;
    default:
        break;
    }
    adapter->UnmaskSources(static_cast<USHORT>(playback | capture));
    adapter->WorkItemDone();
}

// Engines live until teardown has waited out every work item, so the slot
// needs no lock here.
VOID CHAL7319::ServiceEngine(ULONG Slot) {
    PSTREAMENGINE engine = m_pEngines[Slot];
    if (engine == NULL) {
        return;
    }
    NTSTATUS status = engine->ServiceInterrupt();
    if (!NT_SUCCESS(status) && status != STATUS_NOT_IMPLEMENTED) {
        DbgPrint("[CHAL7319::ServiceEngine] engine %u failed 0x%08X\n", Slot, status);
    }
}

VOID CHAL7319::Signal(ULONG Class, ULONG Code) {
    if (m_pNotificationList != NULL) {
        m_pNotificationList->Signal(Class, Code);
    }
}

// ---------------------------------------------------------------- GPIO state

ULONG CHAL7319::ReadHeadphoneLevel() {
    if (IsDesign(DesignA10B, DesignA10A, DesignA107, DesignA104)) {
        UCHAR aux = 0;
        ReadRegByte(REG_GPIO_AUX, &aux);
        return aux & 1;
    }
    USHORT levels = 0;
    ReadRegWord(REG_GPIO_DATA, &levels);
    return (levels >> 5) & 1;
}

VOID CHAL7319::UpdateJackStatus() {
    USHORT levels = 0;
    ReadRegWord(REG_GPIO_DATA, &levels);
    if (IsDesign(DesignA102, DesignA101)) {
        UCHAR aux = 0;
        ReadRegByte(REG_GPIO_AUX, &aux);
        ULONG bitmap = 0;
        if ((levels & 0x02) == 0) {
            bitmap |= 0x20;
        }
        bitmap |= ~static_cast<ULONG>(aux) & 0x0F;
        RtlZeroMemory(m_JackStatus, sizeof(m_JackStatus));
        m_JackStatus[3] = bitmap;
        if (bitmap != m_ulLastJackBitmap && m_pNotificationList != NULL) {
            Signal(1, 3);
            m_ulLastJackBitmap = bitmap;
        }
        return;
    }
    BOOLEAN plugged = (levels & 0x10) != 0;
    if (IsDesign(DesignA103) && m_ucFrontPanelType == 1) {
        plugged = !plugged;
    }
    m_JackStatus[0] = 0;
    m_JackStatus[1] = plugged ? 0xFFFF : 1;
    m_JackStatus[2] = 0;
    m_JackStatus[3] = plugged ? 0 : 0x20;
    m_JackStatus[4] = plugged ? 0 : 1;
    Signal(1, 3);
}
