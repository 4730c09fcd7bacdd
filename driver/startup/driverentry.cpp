// Driver entry, device add and the dispatch routines that look at requests
// before port class does.
#include <ntddk.h>
#include <portcls.h>
#include <ks.h>

#include "driverentry.h"

#include "processexit.h"
#include "devicecontext.h"
#include "hal7319.h"
#include "regaccess.h"

// Puts the driver's own routines in front of port class. DriverEntry registers AddDevice and then
// takes over six dispatch slots, and AddDevice names StartDevice as the start callback. They share
// the device context in the device extension, which AddDevice prepares, StartDevice fills and
// DispatchPnp empties on removal. Private control codes are completed here through handlers found
// in that context. Other requests end in PcDispatchIrp, unless the adapter's PreDispatchIrp takes
// a control request first, so an IRP is either completed or passed on, not both.
#define MAX_MINIPORTS 10

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    ForgetOsVersionLevel();
    InitializeProcessExitCallbacks();
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[DriverEntry] PcInitializeAdapterDriver failed 0x%08X\n", status);
        return status;
    }
    // PcInitializeAdapterDriver fills the MajorFunction table itself, so these slots can be set
    // only after it has succeeded; set earlier, they would be overwritten. The routines reach what
    // they replaced through PcDispatchIrp.
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Taken before port class attaches its device, so this is the device that was on top of the
    // stack until now. The reference lives on in the context until removal; if the add fails it is
    // dropped at once.
    PDEVICE_OBJECT lowerDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    // MAX_MINIPORTS caps the subdevices that can be registered. Four pairs with a topology and a
    // wave name each make eight, and the UART makes nine, which fits in ten.
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, MAX_MINIPORTS, DEVICE_EXTENSION_SIZE);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[AddDevice] PcAddAdapterDevice failed 0x%08X\n", status);
        ObDereferenceObject(lowerDevice);
        return status;
    }

    // The top of the stack is now the device just attached, whose extension holds the context.
    // This second reference is needed only while the fields are set.
    PDEVICE_OBJECT device = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    PDeviceContext context = GetDeviceContext(device);
    // While this is NULL, DispatchDeviceControl skips PreDispatchIrp; StartDevice sets it as the
    // last step of a successful start.
    context->AdapterCommon = NULL;
    context->PhysicalDevice = PhysicalDeviceObject;
    context->LowerDevice = lowerDevice;
    for (auto& ext : context->MiniportExts) {
        ext = NULL;
    }
    ObDereferenceObject(device);
    return status;
}

namespace {

// Ends a request without port class. The IRP may be gone once IoCompleteRequest is called, so the
// returned status comes from the parameter. A failure reports zero bytes whatever Information
// says.
NTSTATUS CompletePrivateRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS CallPrivateHandler(PIRP Irp, PFN_PRIVATE_REQUEST Handler, PVOID Context, ULONG InputLength,
                            ULONG OutputLength) {
    if (Handler == NULL) {
        return CompletePrivateRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Starts at zero, so a handler that reports no count sends nothing back. A reported 24 with
    // room for 16 is cut to 16. Input and output share the one system buffer.
    ULONG written = 0;
    NTSTATUS status = Handler(Context, Irp->AssociatedIrp.SystemBuffer, InputLength, OutputLength, &written);
    // Only what the handler wrote goes back: the rest of the system buffer
    // holds nothing the caller should see.
    return CompletePrivateRequest(Irp, status, written < OutputLength ? written : OutputLength);
}

// KSPROPERTY_PIN_PROPOSEDATAFORMAT requests let the converter and wave-in
// pairs apply their endpoint names first.
VOID ApplyEndpointNamesForProposal(PDeviceContext Context, PIO_STACK_LOCATION Stack) {
    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSP_PIN)) {
        return;
    }
    auto property = static_cast<const KSPROPERTY*>(Stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (property == NULL) {
        return;
    }
    if (!IsEqualGUIDAligned(property->Set, KSPROPSETID_Pin) || property->Id != KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
        return;
    }
    static const ULONG kSlots[] = {PAIR_SLOT_CONVERTER, PAIR_SLOT_WAVEIN};
    // Either slot may be empty, and a miniport that does not offer IID_IEndpointNaming is passed
    // over. The reference from QueryInterface is released as soon as the names are applied.
    for (ULONG slot : kSlots) {
        PMINIPORTEXT ext = Context->MiniportExts[slot];
        if (ext == NULL) {
            continue;
        }
        PENDPOINTNAMING naming = NULL;
        if (NT_SUCCESS(ext->QueryInterface(IID_IEndpointNaming, reinterpret_cast<PVOID*>(&naming))) && naming != NULL) {
            naming->ApplyEndpointNames();
            naming->Release();
        }
    }
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDeviceContext context = GetDeviceContext(DeviceObject);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;

    switch (code) {
    case IOCTL_LX_CHANNEL_0:
        return CallPrivateHandler(Irp, context->Channel0Handler, context->Channel0Context, inputLength, outputLength);
    case IOCTL_LX_CHANNEL_1:
        return CallPrivateHandler(Irp, context->UserBufferHandler, context->UserBufferMap, inputLength, outputLength);
    case IOCTL_LX_STREAM_REQUEST:
        return CallPrivateHandler(Irp, context->StreamRequestHandler, context->StreamRequestContext, inputLength,
                                  outputLength);
    case IOCTL_UVEK_REQUEST: {
        PUVEKCHANNELDISPATCH channel = context->UvekChannel;
        if (channel == NULL) {
            return CompletePrivateRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        // The extra reference keeps the channel alive until Dispatch returns, even if another
        // holder releases it during the call.
        channel->AddRef();
        NTSTATUS status = channel->Dispatch(Irp->AssociatedIrp.SystemBuffer, inputLength);
        channel->Release();
        // The channel answers in place, within the request's own length.
        return CompletePrivateRequest(Irp, status, inputLength < outputLength ? inputLength : outputLength);
    }
    case IOCTL_KS_PROPERTY:
        // The request is not completed here: after the names are applied it takes the normal path
        // below, so port class still answers the proposal.
        if (GetOsVersionLevel() == 1) {
            ApplyEndpointNamesForProposal(context, stack);
        }
        break;
    default:
        break;
    }

    // Success means the adapter has taken the request, so the IRP must not be touched or
    // dispatched again. A failure status is only a refusal here: it is dropped and port class gets
    // the IRP.
    if (context->AdapterCommon != NULL) {
        NTSTATUS status = context->AdapterCommon->PreDispatchIrp(DeviceObject, Irp);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDeviceContext context = GetDeviceContext(DeviceObject);
    if (stack->MajorFunction == IRP_MJ_CLEANUP && context->UserBufferMap != NULL && context->UserBufferReset != NULL &&
        stack->FileObject != NULL) {
        const UNICODE_STRING& name = stack->FileObject->FileName;
        static const WCHAR kAsio[] = {'A', 'S', 'I', 'O'};
        ULONG chars = name.Length / sizeof(WCHAR);
        BOOLEAN asio = FALSE;
        // Looks for the four characters at any position after the first, with case significant.
        // For "\ASIO", chars is 5 and i = 1 just fits, since 1 + 4 <= 5; a shorter name never
        // enters the loop.
        for (ULONG i = 1; !asio && name.Buffer != NULL && i + RTL_NUMBER_OF(kAsio) <= chars; ++i) {
            asio = RtlEqualMemory(&name.Buffer[i], kAsio, sizeof(kAsio));
        }
        if (asio) {
            // Resets records 0 to 3 together, since the file name does not tell which of them the
            // closing client used.
            for (ULONG record = 0; record < 4; ++record) {
                context->UserBufferReset(context->UserBufferMap, record);
            }
        }
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction != IRP_MN_REMOVE_DEVICE) {
        return PcDispatchIrp(DeviceObject, Irp);
    }

    PDeviceContext context = GetDeviceContext(DeviceObject);
    // Miniports and wave ports go before the adapter, and the adapter before the list and the
    // timers it borrows. Each pointer is cleared once released, so nothing is released twice.
    for (ULONG slot = 0; slot < PAIR_SLOTS; ++slot) {
        if (context->WavePorts[slot] != NULL) {
            context->WavePorts[slot]->Release();
            context->WavePorts[slot] = NULL;
        }
        if (context->MiniportExts[slot] != NULL) {
            context->MiniportExts[slot]->Release();
            context->MiniportExts[slot] = NULL;
        }
    }
    if (context->AdapterCommon != NULL) {
        // The miniports may keep the adapter alive past this request; it must
        // not signal the list after it is destroyed below.
        static_cast<CHAL7319*>(context->AdapterCommon)->DetachNotificationList();
        context->AdapterCommon->Release();
        context->AdapterCommon = NULL;
    }
    if (context->NotificationList != NULL) {
        CNotificationList::Destroy(context->NotificationList);
        CNotificationList::Free(context->NotificationList);
        context->NotificationList = NULL;
    }
    for (auto& timer : context->OneShotTimers) {
        if (timer != NULL) {
            timer->Release();
            timer = NULL;
        }
    }
    if (context->PeriodicTimer != NULL) {
        context->PeriodicTimer->Release();
        context->PeriodicTimer = NULL;
    }

    // Copied out first because port class deletes the device, and the context with it, while it
    // handles the removal. The context must not be read after the call.
    PDEVICE_OBJECT lowerDevice = context->LowerDevice;
    NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    if (NT_SUCCESS(status) && lowerDevice != NULL) {
        ObDereferenceObject(lowerDevice);
    }
    return status;
}
