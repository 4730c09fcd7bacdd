// StartDevice: reads the card's PCI identity, creates the timers and the
// notification list, builds CHAL7319 and registers the miniport pairs, power
// management and the MIDI UART.
#include "startdevice.h"

#include "analog.h"
#include "convminiport.h"
#include "devicecontext.h"
#include "digital.h"
#include "driverentry.h"
#include "wavein.h"
#include "hal7319.h"
#include "iniimport.h"
#include "regaccess.h"
#include "pooltag.h"
#include "topowavepair.h"

// Brings the card up and publishes the result in the device context. StartDevice reads the
// hardware ids, imports the installation settings, creates the timers, the notification list and
// the adapter, then registers the miniport pairs in an order the settings choose. Power
// management, the UART and the miniports' OnStartComplete follow only when all this has succeeded.
// One status runs through these steps: after a failure the later ones are skipped, and the adapter
// is let go before the timers and the list are freed.
#define HWID_POOL_TAG      PoolTag("HwId")
#define ADAPTER_POOL_TAG   PoolTag("PcCr")
#define HARDWARE_ID_BUFFER 2048

namespace {

// RegisterMiniportPairs indexes the table below with MiniportPair values, so its rows must stay in
// the order of that enum. Label serves only the debug output.
struct MINIPORT_PAIR_ENTRY {
    PCSTR Label;
    TOPO_WAVE_PAIR Pair;
};

// The converter and the wave-in pair exist only when their settings ask for
// them; a converter that fails to register is left out. The analog pair's
// topology helper is where the adapter creates its DMA engines.
const MINIPORT_PAIR_ENTRY kMiniportPairs[MiniportPairCount] = {
    {"CP",
     {WSTR(CONVERTER_TOPOLOGY_NAME), WSTR(CONVERTER_WAVE_NAME), PAIR_SLOT_CONVERTER, PAIR_NO_TOPO_HELPER, NULL,
      CreateConvMiniport, WSTR("ConvMiniport"), PAIR_OPTIONAL}},
    {"WI",
     {WSTR(WAVEIN_TOPOLOGY_NAME), WSTR(WAVEIN_WAVE_NAME), PAIR_SLOT_WAVEIN, PAIR_NO_TOPO_HELPER, NULL,
      CreateWaveInMiniport, WSTR("WaveInMiniport"), PAIR_CONNECTIONS_CHECKED}},
    {"AB",
     {WSTR(DIGITAL_TOPOLOGY_NAME), WSTR(DIGITAL_WAVE_NAME), PAIR_SLOT_DIGITAL, 1, CreateDigitalMiniport, NULL, NULL,
      0}},
    {"AA",
     {WSTR(ANALOG_TOPOLOGY_NAME), WSTR(ANALOG_WAVE_NAME), PAIR_SLOT_ANALOG, 0, CreateAnalogMiniport, NULL, NULL, 0}},
};

// Finds Tag in Text[*Pos..End) and converts the Digits characters after it
// as a hexadecimal number; scanning goes on from the digits. FALSE when the
// tag is missing or the id ends before its digits do.
BOOLEAN ParseHexAfterTag(PCWSTR Text, PULONG Pos, ULONG End, PCWSTR Tag, ULONG Digits, PULONG Value) {
    ULONG tagLength = static_cast<ULONG>(RtlWcslen(Tag));
    // In "PCI\VEN_1234" the tag is found at i = 4, so the digits start at 8 and 8 + 4 must not
    // pass End, here 12. Pos then becomes 8, and a later search begins there: tags have to be
    // asked for in the order they stand in the id.
    for (ULONG i = *Pos; i + tagLength <= End; ++i) {
        if (!RtlEqualMemory(&Text[i], Tag, tagLength * sizeof(WCHAR))) {
            continue;
        }
        ULONG digits = i + tagLength;
        if (digits + Digits > End) {
            return FALSE;
        }
        // The digits are followed by more text, not by a terminator, so a counted string over just
        // these characters marks where the number stops. Value is 32 bits wide, which leaves room
        // for eight digits at most.
        UNICODE_STRING number;
        number.Buffer = const_cast<PWSTR>(&Text[digits]);
        number.Length = number.MaximumLength = static_cast<USHORT>(Digits * sizeof(WCHAR));
        if (!NT_SUCCESS(RtlUnicodeStringToInteger(&number, 16, Value))) {
            return FALSE;
        }
        *Pos = digits;
        return TRUE;
    }
    return FALSE;
}

ULONG ReadSetting(PDEVICE_OBJECT DeviceObject, PCWSTR Name, ULONG Default) {
    // The result of the registry call is not looked at: value already holds Default, which is
    // returned unless the call stores something else.
    ULONG value = Default;
    RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &value, sizeof(value), Name);
    return value;
}

NTSTATUS InstallUartSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFGUID PortClassId, REFGUID MiniportClassId,
                              PRESOURCELIST ResourceList) {
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PMINIPORT miniport = NULL;
    status = PcNewMiniport(&miniport, MiniportClassId);
    if (NT_SUCCESS(status)) {
        status = port->Init(DeviceObject, Irp, miniport, NULL, ResourceList);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(WSTR("Uart")), port);
    }
    // Both local references are dropped on success and on failure; a registered subdevice lives on
    // those that port class holds. The miniport is still NULL here if PcNewMiniport failed, while
    // the port always exists by now.
    if (miniport != NULL) {
        miniport->Release();
    }
    port->Release();
    return status;
}

// Returns nothing on purpose of its callers' flow: a card without a MIDI port still starts, so a
// failure here is at most logged.
VOID InstallUart(PDEVICE_OBJECT DeviceObject, PIRP Irp, PADAPTERCOMMON Adapter, PRESOURCELIST ResourceList) {
    ULONG enableMpu = ReadSetting(DeviceObject, WSTR("EnableMpuPort"), 1);
    // When the adapter links its HDMI controller over the UART ("EnableUartPort",
    // or the board's default) the chip's UART belongs to the adapter itself.
    if (enableMpu == 0 || static_cast<CHAL7319*>(Adapter)->OwnsUart()) {
        return;
    }

    PHALPORTINFO portInfo = NULL;
    if (!NT_SUCCESS(Adapter->QueryInterface(IID_IHalPortInfo, reinterpret_cast<PVOID*>(&portInfo)))) {
        return;
    }
    ULONG uartPort = 0;
    portInfo->GetPortAddress(HAL_PORT_UART, &uartPort);
    portInfo->Release();

    PRESOURCELIST sublist = NULL;
    if (!NT_SUCCESS(BuildUartResources(uartPort, ResourceList, &sublist))) {
        return;
    }
    NTSTATUS status;
    // From WDM 1.10 on the UART is served by the DirectMusic port and its UART miniport, before
    // that by the plain MIDI port. Port and miniport classes must be changed together, as they
    // only work as a pair.
    if (IoIsWdmVersionAvailable(1, 0x10)) {
        status = InstallUartSubdevice(DeviceObject, Irp, CLSID_PortDMus, CLSID_MiniportDriverDMusUART, sublist);
    } else {
        status = InstallUartSubdevice(DeviceObject, Irp, CLSID_PortMidi, CLSID_MiniportDriverUart, sublist);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[StartDevice] Uart subdevice not installed 0x%08X\n", status);
    }
    sublist->Release();
}

}  // namespace

// Overwrites only the ids it finds, so the caller must fill Ids with defaults first. The status is
// that of the property query: a string without the expected tags still gives success.
NTSTATUS ReadHardwareIds(PDEVICE_OBJECT DeviceObject, PHardwareIds Ids) {
    auto buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, HARDWARE_ID_BUFFER, HWID_POOL_TAG));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG resultLength = 0;
    NTSTATUS status =
        PcGetDeviceProperty(DeviceObject, DevicePropertyHardwareID, HARDWARE_ID_BUFFER, buffer, &resultLength);
    if (NT_SUCCESS(status)) {
        // The first string ends at its terminator or at the end of the data.
        ULONG end = 0;
        // The length is in bytes and is capped at the buffer's 2048, which is 1024 characters. The
        // property is a list of strings, and only the first is searched.
        ULONG chars = (resultLength < HARDWARE_ID_BUFFER ? resultLength : HARDWARE_ID_BUFFER) / sizeof(WCHAR);
        while (end < chars && buffer[end] != 0) {
            ++end;
        }

        ULONG pos = 0;
        ULONG value = 0;
        // The searches are nested because each goes on from where the last one stopped. If VEN_ is
        // missing, the other ids keep their defaults too.
        if (ParseHexAfterTag(buffer, &pos, end, WSTR("VEN_"), 4, &value)) {
            Ids->VendorId = static_cast<USHORT>(value);
            if (ParseHexAfterTag(buffer, &pos, end, WSTR("DEV_"), 4, &value)) {
                Ids->DeviceId = static_cast<USHORT>(value);
                if (ParseHexAfterTag(buffer, &pos, end, WSTR("SUBSYS_"), 8, &value)) {
                    // The eight digits hold the subsystem id first and its vendor last:
                    // SUBSYS_56781234 gives vendor 0x1234 and id 0x5678.
                    Ids->SubsystemVendorId = static_cast<USHORT>(value & 0xFFFF);
                    Ids->SubsystemId = static_cast<USHORT>(value >> 16);
                }
            }
        }
    }
    ExFreePoolWithTag(buffer, HWID_POOL_TAG);
    return status;
}

// Each pair is placed either before or after the analog one, never twice, so count cannot pass
// MiniportPairCount. The digital pair appears only on board type 2. With all flags set, that board
// gives converter, wave-in, digital, analog; with none set, board type 1 gives analog, converter,
// wave-in.
ULONG ChoosePairOrder(BOOLEAN ConvFirst, BOOLEAN WaveInFirst, BOOLEAN DigitalFirst, ULONG BoardType,
                      MiniportPair Order[MiniportPairCount]) {
    ULONG count = 0;
    if (ConvFirst) {
        Order[count++] = PairConverter;
    }
    if (WaveInFirst) {
        Order[count++] = PairWaveIn;
    }
    if (DigitalFirst && BoardType == 2) {
        Order[count++] = PairDigital;
    }
    Order[count++] = PairAnalog;
    if (!DigitalFirst && BoardType == 2) {
        Order[count++] = PairDigital;
    }
    if (!ConvFirst) {
        Order[count++] = PairConverter;
    }
    if (!WaveInFirst) {
        Order[count++] = PairWaveIn;
    }
    return count;
}

// On success the caller owns the list and must release it; on failure *Sublist stays NULL and a
// partly filled list is released here.
NTSTATUS BuildUartResources(ULONG UartPort, PRESOURCELIST AdapterResources, PRESOURCELIST* Sublist) {
    *Sublist = NULL;
    PRESOURCELIST sublist = NULL;
    // Room for two entries: the first port range and the first interrupt of the adapter, added
    // just below.
    NTSTATUS status = PcNewResourceSublist(&sublist, NULL, PagedPool, AdapterResources, 2);
    if (NT_SUCCESS(status)) {
        status = sublist->AddEntryFromParent(AdapterResources, CmResourceTypePort, 0);
    }
    if (NT_SUCCESS(status)) {
        status = sublist->AddEntryFromParent(AdapterResources, CmResourceTypeInterrupt, 0);
    }
    if (!NT_SUCCESS(status)) {
        if (sublist != NULL) {
            sublist->Release();
        }
        return status;
    }

    // The UART's two registers replace the chip's whole port range.
    ULONG ports = sublist->NumberOfEntriesOfType(CmResourceTypePort);
    // Each port resource has a translated and an untranslated descriptor. Both are changed, so
    // that a reader of either one sees the same range.
    for (ULONG i = 0; i < ports; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR entries[] = {sublist->FindTranslatedEntry(CmResourceTypePort, i),
                                                     sublist->FindUntranslatedEntry(CmResourceTypePort, i)};
        for (PCM_PARTIAL_RESOURCE_DESCRIPTOR entry : entries) {
            if (entry != NULL) {
                entry->u.Port.Start.LowPart = UartPort;
                entry->u.Port.Length = 2;
            }
        }
    }
    *Sublist = sublist;
    return STATUS_SUCCESS;
}

namespace {

// The periodic timer and the one-shot timers the adapter borrows.
NTSTATUS CreateDeviceTimers(PDeviceContext Context) {
    // A success status with a NULL timer is turned into a failure, so later code can rely on the
    // pointers. Timers made before a failure stay in the context for FreeDeviceObjects.
    NTSTATUS status = CTimerPeriodic::Create(&Context->PeriodicTimer);
    if (NT_SUCCESS(status) && Context->PeriodicTimer == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < ONE_SHOT_TIMERS; ++i) {
        status = CTimerOneShot::Create(&Context->OneShotTimers[i]);
        if (NT_SUCCESS(status) && Context->OneShotTimers[i] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return status;
}

// A failed start keeps nothing.
VOID FreeDeviceObjects(PDeviceContext Context) {
    // Call this only once the adapter is detached from the list and released. The pointers are
    // cleared because DispatchPnp looks at the same fields at removal and would free them again.
    if (Context->NotificationList != NULL) {
        CNotificationList::Destroy(Context->NotificationList);
        CNotificationList::Free(Context->NotificationList);
        Context->NotificationList = NULL;
    }
    if (Context->PeriodicTimer != NULL) {
        Context->PeriodicTimer->Release();
        Context->PeriodicTimer = NULL;
    }
    for (auto& timer : Context->OneShotTimers) {
        if (timer != NULL) {
            timer->Release();
            timer = NULL;
        }
    }
}

// Registers the miniport pairs in the order the settings ask for (on WDM 6.0
// the converter, wave-in and digital pairs come first unless a setting says
// otherwise).
NTSTATUS RegisterMiniportPairs(PDEVICE_OBJECT DeviceObject, PIRP Irp, PADAPTERCOMMON AdapterCommon, ULONG OsLevel) {
    // This is only the default for the three settings below; a stored value of 0 or 1 wins over it
    // for its own pair.
    ULONG first = OsLevel == 1 ? 1 : 0;
    ULONG convFirst = ReadSetting(DeviceObject, WSTR("ConvPortFirst"), first);
    ULONG waveInFirst = ReadSetting(DeviceObject, WSTR("WaveInPortFirst"), first);
    ULONG digitalFirst = ReadSetting(DeviceObject, WSTR("DigitalPortFirst"), first);
    PHALCONTROL halControl = NULL;
    NTSTATUS status = AdapterCommon->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&halControl));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Type 1 stands unless GetBoardType stores another value, and with it the digital pair is left
    // out.
    ULONG boardType = 1;
    halControl->GetBoardType(&boardType);
    halControl->Release();

    MiniportPair order[MiniportPairCount];
    ULONG count = ChoosePairOrder(convFirst != 0, waveInFirst != 0, digitalFirst != 0, boardType, order);
    // Entries of order past count are not set, so each label is looked up only after its count
    // test. Three pairs print as " AA CP WI", with the unused places empty.
    DbgPrint("[StartDevice] pair order:%s%s%s%s%s%s%s%s\n", count > 0 ? " " : "",
             count > 0 ? kMiniportPairs[order[0]].Label : "", count > 1 ? " " : "",
             count > 1 ? kMiniportPairs[order[1]].Label : "", count > 2 ? " " : "",
             count > 2 ? kMiniportPairs[order[2]].Label : "", count > 3 ? " " : "",
             count > 3 ? kMiniportPairs[order[3]].Label : "");
    // The first pair that fails ends the loop, and its status makes the whole start fail.
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        const MINIPORT_PAIR_ENTRY& pair = kMiniportPairs[order[i]];
        status = RegisterTopoWavePair(DeviceObject, Irp, AdapterCommon, &pair.Pair);
        if (!NT_SUCCESS(status)) {
            DbgPrint("[StartDevice] %s pair failed 0x%08X\n", pair.Label, status);
        }
    }
    return status;
}

}  // namespace

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(DeviceObject);

    // Ids that ReadHardwareIds cannot find keep these values, which is why its status is not
    // checked.
    HardwareIds ids = {0x5B2A, 0x4980, 0, 0};
    ReadHardwareIds(DeviceObject, &ids);
    // No setting is read before this point, so that the installation INI
    // import brings in the board's values first.
    const ULONGLONG importStart = KeQueryInterruptTime();
    ImportInstallationIni(DeviceObject, &ids);
    // Interrupt time counts in units of 100 ns, so dividing by 10 gives microseconds: a difference
    // of 25000 prints as 2500.
    DbgPrint("[StartDevice] installation INI import took %llu us\n", (KeQueryInterruptTime() - importStart) / 10);

    ULONG osLevel = GetOsVersionLevel();

    // Cleared before anything is created, so that FreeDeviceObjects after an early failure meets
    // either a real object or NULL.
    context->NotificationList = NULL;
    context->PeriodicTimer = NULL;
    for (auto& timer : context->OneShotTimers) {
        timer = NULL;
    }

    CHAL7319* adapter = NULL;
    PADAPTERCOMMON adapterCommon = NULL;
    NTSTATUS status = CreateDeviceTimers(context);
    if (NT_SUCCESS(status)) {
        context->NotificationList = CNotificationList::Create();
        adapter = new (NonPagedPool, ADAPTER_POOL_TAG) CHAL7319(NULL);
        if (adapter == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // A CUnknown object starts with a count of zero. This reference belongs to StartDevice
            // and keeps the adapter alive until the release at the end, also when a later step
            // fails.
            adapter->NonDelegatingAddRef();
        }
    }
    if (NT_SUCCESS(status)) {
        // Gives a second reference, held through adapterCommon and released separately below. The
        // pointer stays NULL if an earlier step failed.
        status = adapter->NonDelegatingQueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapterCommon));
    }
    if (NT_SUCCESS(status)) {
        status = adapterCommon->Init(ResourceList, DeviceObject, &ids);
    }
    if (NT_SUCCESS(status)) {
        status = RegisterMiniportPairs(DeviceObject, Irp, adapterCommon, osLevel);
    }

    if (NT_SUCCESS(status)) {
        PcRegisterAdapterPowerManagement(adapterCommon, DeviceObject);
        InstallUart(DeviceObject, Irp, adapterCommon, ResourceList);
        // Runs after the loop over the pairs has finished, so a miniport that is told the start is
        // complete can count on the other pairs being registered. Slots without a miniport are
        // NULL.
        for (PMINIPORTEXT ext : context->MiniportExts) {
            if (ext != NULL) {
                ext->OnStartComplete();
            }
        }
        // This reference belongs to the context and is released by DispatchPnp. Storing the
        // pointer last keeps control requests away from PreDispatchIrp until the start is done.
        adapterCommon->AddRef();
        context->AdapterCommon = adapterCommon;
    } else {
        DbgPrint("[StartDevice] start failed 0x%08X\n", status);
        // A miniport registered before the failure may still hold the adapter, so it has to forget
        // the notification list before FreeDeviceObjects destroys it.
        if (adapter != NULL) {
            adapter->DetachNotificationList();
        }
    }

    // Both local references go on either path. After a successful start the adapter remains
    // through the context's reference and those of its other holders.
    if (adapterCommon != NULL) {
        adapterCommon->Release();
    }
    if (adapter != NULL) {
        adapter->NonDelegatingRelease();
    }
    // Comes after the releases above because the adapter borrows the timers and may still use them
    // while it is torn down.
    if (!NT_SUCCESS(status)) {
        FreeDeviceObjects(context);
    }
    return status;
}
