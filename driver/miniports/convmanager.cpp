// CConvManager: its converters and property nodes (made in convconverters.cpp
// and convpropertynode.cpp), settings, the stream-request protocol, attach
// and detach of converter streams.
#include "convmanager.h"

#include "convconverters.h"
#include "convpropertynode.h"
#include "convring.h"
#include "devicecontext.h"
#include "pooltag.h"
#include "regaccess.h"

#define MANAGER_POOL_TAG PoolTag("CvMn")
#define TIMER_RESOLUTION 20000

// Effects bits of MixerConfig word 6.
#define EFFECT_PL2X 2
#define EFFECT_DVS  4
#define EFFECT_DH   8

namespace {

const ULONG kDefaultMixerConfig[MIXER_CONFIG_WORDS] = {3, 0x3FF, 0xF0, 0xF0, 0, 0, 14, 0x303, 6, 6, 6, 6, 0};

}  // namespace

// ---------------------------------------------------------------- creation

NTSTATUS CreateConvManager(PADAPTERCOMMON AdapterCommon, PMINIPORTEXT Extension, ULONG EngineKind, PKMUTEX Mutex,
                           PCONVMANAGER* Manager) {
    PAGED_CODE();
    if (Manager == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Manager = NULL;
    if (AdapterCommon == NULL || Extension == NULL || Mutex == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG enabled = 1;
    RegAccessDeviceSettingBinary(AdapterCommon->GetDeviceObject(), REGACCESS_READ, &enabled, sizeof(enabled),
                                 WSTR("ConvManager"));
    auto manager = new (NonPagedPool, MANAGER_POOL_TAG) CConvManager(NULL);
    if (manager == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    manager->NonDelegatingAddRef();
    NTSTATUS status = manager->Init(AdapterCommon, Extension, EngineKind, Mutex);
    if (NT_SUCCESS(status)) {
        status = manager->NonDelegatingQueryInterface(IID_IConvManager, reinterpret_cast<PVOID*>(Manager));
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CreateConvManager] failed 0x%08X\n", status);
    }
    manager->NonDelegatingRelease();
    return status;
}

CConvManager::CConvManager(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
    m_Levels[1].Selector = 1;
    m_ulSpeed = 2;
    m_ulSpeaker = 1;
    m_ulRandom = static_cast<ULONG>(KeQueryInterruptTime());
    ExSetTimerResolution(TIMER_RESOLUTION, TRUE);
    m_bResolutionHeld = TRUE;
}

CConvManager::~CConvManager() {
    Cleanup();
    if (m_bExitRegistered) {
        UnregisterProcessExitCallback(&m_ProcessExit);
    }
    if (m_bResolutionHeld) {
        ExSetTimerResolution(0, FALSE);
    }
    if (m_pAdapterCommon != NULL) {
        m_pAdapterCommon->Release();
        m_pAdapterCommon = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CConvManager::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IConvManager)) {
        *Object = PVOID(static_cast<IConvManager*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IAdapterPowerManagement)) {
        *Object = PVOID(static_cast<IAdapterPowerManagement*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IConvDspControl)) {
        *Object = PVOID(static_cast<IConvDspControl*>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CConvManager::Init(PADAPTERCOMMON AdapterCommon, PMINIPORTEXT Extension, ULONG EngineKind, PKMUTEX Mutex) {
    PAGED_CODE();
    m_ulPowerState = 1;
    if (m_bInitialized || AdapterCommon == NULL || Extension == NULL || Mutex == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    KeInitializeMutex(&m_Mutex, 0);
    KeInitializeSpinLock(&m_TickLock);
    m_pAdapterCommon = AdapterCommon;
    AdapterCommon->AddRef();
    m_pExtension = Extension;
    m_pAnalogMutex = Mutex;
    m_ulEngineKind = EngineKind;
    m_pDeviceObject = AdapterCommon->GetDeviceObject();

    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    if (context == NULL || context->PeriodicTimer == NULL ||
        !NT_SUCCESS(context->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&m_pTimer)))) {
        m_pTimer = NULL;
        return STATUS_UNSUCCESSFUL;
    }

    RtlCopyMemory(m_MixerConfig, kDefaultMixerConfig, sizeof(m_MixerConfig));
    ReadConv(WSTR("MixerConfig"), m_MixerConfig, sizeof(m_MixerConfig));

    NTSTATUS status = CreateConverters();
    if (NT_SUCCESS(status)) {
        LoadSettings();
        status = RegisterPropertyNodes();
    }
    if (!NT_SUCCESS(status)) {
        Cleanup();
        return status;
    }
    m_bExitRegistered = NT_SUCCESS(RegisterProcessExitCallback(&m_ProcessExit, OnProcessExit, this));
    context->StreamRequestContext = this;
    context->StreamRequestHandler = HandleStreamRequest;
    m_bInitialized = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CConvManager::CreateConverters() {
    ULONG analog = 1;
    ULONG digital = 1;
    ReadConv(WSTR("AnalogConverter"), &analog, sizeof(analog));
    // The setting's name is spelled so in every installation.
    ReadConv(WSTR("DiaitalConverter"), &digital, sizeof(digital));

    if (analog != 0) {
        NTSTATUS status = CreateAnalogConverter(m_pAdapterCommon, m_pExtension, &m_TickLock, m_pAnalogMutex, m_pTimer,
                                                m_ulEngineKind, &m_Slots[0].Request, &m_Slots[0].Converter);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++m_usConverterCount;
    }
    if (digital != 0) {
        NTSTATUS status = CreateDigitalConverter(m_pDeviceObject, m_pExtension, m_pAnalogMutex, &m_Slots[1].Request,
                                                 &m_Slots[1].Converter);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++m_usConverterCount;
    }
    // Converter 1 is never handed to a stream.
    m_Slots[1].Attached = 1;
    for (ULONG i = 0; i < m_usConverterCount; ++i) {
        if (m_Slots[i].Converter != NULL &&
            !NT_SUCCESS(m_Slots[i].Converter->QueryInterface(IID_IConvDspControl,
                                                             reinterpret_cast<PVOID*>(&m_Slots[i].DspControl)))) {
            m_Slots[i].DspControl = NULL;
        }
    }
    return STATUS_SUCCESS;
}

VOID CConvManager::Cleanup() {
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    if (context != NULL && context->StreamRequestContext == this) {
        context->StreamRequestHandler = NULL;
        context->StreamRequestContext = NULL;
    }
    for (IFxParamNode*& node : m_pNodes) {
        if (node != NULL) {
            node->Release();
            node = NULL;
        }
    }
    for (CONV_SLOT& slot : m_Slots) {
        slot.Request.Context = NULL;
        slot.Request.Handler = NULL;
        if (slot.DspControl != NULL) {
            slot.DspControl->Release();
            slot.DspControl = NULL;
        }
        if (slot.Converter != NULL) {
            slot.Converter->Release();
            slot.Converter = NULL;
        }
    }
    if (m_pTimer != NULL) {
        m_pTimer->Release();
        m_pTimer = NULL;
    }
}

// ---------------------------------------------------------------- settings

NTSTATUS CConvManager::ReadConv(PCWSTR Name, PVOID Value, ULONG Size) {
    return RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_READ, WSTR("Conv"), Name, REG_BINARY, Value, Size);
}

VOID CConvManager::Persist(PCWSTR Name, const VOID* Value, ULONG Size) {
    NTSTATUS status = RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_WRITE, WSTR("Conv"), Name, REG_BINARY,
                                             const_cast<PVOID>(Value), Size);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CConvManager::Persist] %ls not written 0x%08X\n", Name, status);
    }
}

VOID CConvManager::LockAnalog() {
    KeWaitForSingleObject(m_pAnalogMutex, Executive, KernelMode, FALSE, NULL);
}

VOID CConvManager::UnlockAnalog() {
    KeReleaseMutex(m_pAnalogMutex, FALSE);
}

VOID CConvManager::LoadSettings() {
    PCONVDSPCONTROL source = m_Slots[0].DspControl != NULL ? m_Slots[0].DspControl : m_Slots[1].DspControl;
    if (source != NULL) {
        source->DolbyHeadphone(CONV_OP_GET, &m_Headphone);
        source->DolbyVirtualSpeaker(CONV_OP_GET, &m_VirtualSpeaker);
        source->Pl2xParams(CONV_OP_GET, &m_Pl2x);
        source->SmartVolume(CONV_OP_GET, &m_ulSmartVolume);
        source->ChannelLevels(CONV_OP_GET, &m_Levels[0]);
        source->ChannelLevels(CONV_OP_GET, &m_Levels[1]);
    } else {
        m_Headphone = {0, {0, 0, 0}, 3};
        m_VirtualSpeaker = {0, {0, 0, 0}, 6};
        m_Pl2x = {0, 2, 7, 3, 0};
        m_ulSmartVolume = 0;
        for (ULONG i = 0; i < 2; ++i) {
            for (ULONG c = 0; c < CONV_ENGINE_CHANNELS; ++c) {
                m_Levels[i].Gain[c] = 1.0f;
                m_Levels[i].Mute[c] = 0;
            }
        }
    }
    m_Levels[0].Selector = 0;
    m_Levels[1].Selector = 1;
    m_ulSpeaker = 1;

    ULONG preset = 0;
    ReadConv(WSTR("VirtConnID"), &preset, sizeof(preset));
    m_usConnectionId = static_cast<USHORT>(preset);
    m_hConnectionOwner = NULL;

    ULONG speed = 2;
    ReadConv(WSTR("ConvSpeed"), &speed, sizeof(speed));
    m_ulSpeed = (speed == 1 || speed == 2) ? speed : 2;
    ULONG speaker = 1;
    ReadConv(WSTR("ConvSpeaker"), &speaker, sizeof(speaker));

    ConvVirtualSetting headphone = m_Headphone;
    ReadConv(WSTR("DolbyHeadphone"), &headphone, sizeof(headphone));
    headphone.Enable = headphone.Enable != 0;
    if (headphone.Mode > 3) {
        headphone.Mode = 3;
    }
    ConvVirtualSetting speakers = m_VirtualSpeaker;
    ReadConv(WSTR("DolbyVirtualSpeaker"), &speakers, sizeof(speakers));
    speakers.Enable = speakers.Enable != 0;
    if (speakers.Mode < 4 || speakers.Mode > 6) {
        speakers.Mode = 6;
    }
    // The mode the stored speaker names is applied last, so it wins.
    if (speaker == 1) {
        DolbyVirtualSpeaker(CONV_OP_SET, &speakers);
        DolbyHeadphone(CONV_OP_SET, &headphone);
    } else {
        DolbyHeadphone(CONV_OP_SET, &headphone);
        DolbyVirtualSpeaker(CONV_OP_SET, &speakers);
    }
    Pl2xParam pl2x = m_Pl2x;
    if (NT_SUCCESS(ReadConv(WSTR("Pl2xParam"), &pl2x, sizeof(pl2x)))) {
        Pl2xParams(CONV_OP_SET, &pl2x);
    }
    ULONG smartVolume = m_ulSmartVolume;
    if (NT_SUCCESS(ReadConv(WSTR("SmartVolumeParams"), &smartVolume, sizeof(smartVolume)))) {
        SmartVolume(CONV_OP_SET, &smartVolume);
    }
}

NTSTATUS CConvManager::RegisterPropertyNodes() {
    static const struct {
        ULONG Id;
        ULONG Kind;
    } kNodes[] = {{29, NODE_KIND_PROPERTY}, {30, NODE_KIND_PROPERTY}, {31, NODE_KIND_PROPERTY},
                  {64, NODE_KIND_PROPERTY}, {20, NODE_KIND_LISTENER}, {21, NODE_KIND_LISTENER}};
    ULONG count = 0;
    for (const auto& entry : kNodes) {
        NTSTATUS status =
            CreateConvPropertyNode(static_cast<IConvDspControl*>(this), entry.Id, entry.Kind, &m_pNodes[count]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++count;
    }
    for (ULONG i = 0; i < count; ++i) {
        ULONG identity[3] = {NODE_ID_MAGIC, 0, 0};
        m_pNodes[i]->GetProperty(identity, sizeof(identity), NULL);
        NTSTATUS status = m_pExtension->AttachNodeObject(identity[1], m_pNodes[i], identity[2] == NODE_KIND_PROPERTY);
        if (!NT_SUCCESS(status)) {
            DbgPrint("[CConvManager::RegisterPropertyNodes] node %lu not attached 0x%08X\n", identity[1], status);
        }
    }
    return STATUS_SUCCESS;
}

VOID CConvManager::Forward(NTSTATUS (IConvDspControl::*Operation)(ULONG, PVOID), PVOID Buffer) {
    const ULONG count = m_usConverterCount < CONV_SLOTS ? m_usConverterCount : CONV_SLOTS;
    for (ULONG i = 0; i < count; ++i) {
        PCONVDSPCONTROL control = m_Slots[i].DspControl;
        if (control != NULL) {
            (control->*Operation)(CONV_OP_SET, Buffer);
        }
    }
}

NTSTATUS CConvManager::SetVirtualizer(PVOID Buffer, BOOLEAN Headphone) {
    auto setting = static_cast<ConvVirtualSetting*>(Buffer);
    const LONG mode = static_cast<LONG>(setting->Mode);
    if (Headphone ? (mode < 0 || mode > 3) : (mode < 4 || mode > 6)) {
        return STATUS_INVALID_PARAMETER;
    }
    LockAnalog();
    ConvVirtualSetting& stored = Headphone ? m_Headphone : m_VirtualSpeaker;
    const ConvVirtualSetting& other = Headphone ? m_VirtualSpeaker : m_Headphone;
    RtlCopyMemory(&stored, setting, sizeof(stored));
    if (Headphone) {
        Forward(&IConvDspControl::DolbyHeadphone, &stored);
        Persist(WSTR("DolbyHeadphone"), &stored, sizeof(stored));
    } else {
        Forward(&IConvDspControl::DolbyVirtualSpeaker, &stored);
        Persist(WSTR("DolbyVirtualSpeaker"), &stored, sizeof(stored));
    }
    const ULONG own = Headphone ? 1 : 4;
    const ULONG others = Headphone ? 4 : 1;
    if (stored.Enable != 0 || other.Enable != 0) {
        m_ulSpeaker = stored.Enable != 0 ? own : others;
        Persist(WSTR("ConvSpeaker"), &m_ulSpeaker, sizeof(m_ulSpeaker));
    }
    UnlockAnalog();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvManager::DolbyHeadphone(ULONG Op, PVOID Buffer) {
    if (Buffer == NULL || (m_MixerConfig[6] & EFFECT_DH) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == CONV_OP_GET) {
        RtlCopyMemory(Buffer, &m_Headphone, sizeof(m_Headphone));
        return STATUS_SUCCESS;
    }
    return Op == CONV_OP_SET ? SetVirtualizer(Buffer, TRUE) : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CConvManager::DolbyVirtualSpeaker(ULONG Op, PVOID Buffer) {
    if (Buffer == NULL || (m_MixerConfig[6] & EFFECT_DVS) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == CONV_OP_GET) {
        RtlCopyMemory(Buffer, &m_VirtualSpeaker, sizeof(m_VirtualSpeaker));
        return STATUS_SUCCESS;
    }
    return Op == CONV_OP_SET ? SetVirtualizer(Buffer, FALSE) : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CConvManager::Pl2xParams(ULONG Op, PVOID Buffer) {
    if (Buffer == NULL || (m_MixerConfig[6] & EFFECT_PL2X) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == CONV_OP_GET) {
        RtlCopyMemory(Buffer, &m_Pl2x, sizeof(m_Pl2x));
        return STATUS_SUCCESS;
    }
    if (Op != CONV_OP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    LockAnalog();
    RtlCopyMemory(&m_Pl2x, Buffer, sizeof(m_Pl2x));
    Forward(&IConvDspControl::Pl2xParams, &m_Pl2x);
    Persist(WSTR("Pl2xParam"), &m_Pl2x, sizeof(m_Pl2x));
    UnlockAnalog();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvManager::SmartVolume(ULONG Op, PVOID Buffer) {
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == CONV_OP_GET) {
        *static_cast<PULONG>(Buffer) = m_ulSmartVolume;
        return STATUS_SUCCESS;
    }
    if (Op != CONV_OP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    LockAnalog();
    m_ulSmartVolume = *static_cast<PULONG>(Buffer);
    Forward(&IConvDspControl::SmartVolume, &m_ulSmartVolume);
    Persist(WSTR("SmartVolumeParams"), &m_ulSmartVolume, sizeof(m_ulSmartVolume));
    UnlockAnalog();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvManager::ChannelLevels(ULONG Op, PVOID Buffer) {
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    auto levels = static_cast<ConvLevelBlock*>(Buffer);
    // Only the output (0) and input (1) blocks exist.
    if (levels->Selector > 1 || (Op != CONV_OP_GET && Op != CONV_OP_SET)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == CONV_OP_GET) {
        RtlCopyMemory(levels, &m_Levels[levels->Selector], sizeof(*levels));
        return STATUS_SUCCESS;
    }
    LockAnalog();
    RtlCopyMemory(&m_Levels[levels->Selector], levels, sizeof(*levels));
    Forward(&IConvDspControl::ChannelLevels, &m_Levels[levels->Selector]);
    UnlockAnalog();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IConvManager

STDMETHODIMP_(NTSTATUS) CConvManager::GetMixerConfig(PULONG Config) {
    if (Config == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Config, m_MixerConfig, sizeof(m_MixerConfig));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvManager::IsFormatSupported(BOOLEAN Capture, const WAVEFORMATEX* Format) {
    if (Format == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG rateBit = 0;
    switch (Format->nSamplesPerSec) {
    case 44100:
        rateBit = 0x10;
        break;
    case 48000:
        rateBit = 0x20;
        break;
    case 96000:
        rateBit = 0x40;
        break;
    case 192000:
        rateBit = 0x80;
        break;
    default:
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG channelMask = m_MixerConfig[7] & 0xFF;
    BOOLEAN channelsOk;
    switch (Format->nChannels) {
    case 2:
        channelsOk = TRUE;
        break;
    case 4:
        channelsOk = (channelMask & 0x0C) != 0;
        break;
    case 6:
        channelsOk = (channelMask & 0x30) != 0;
        break;
    case 8:
        channelsOk = channelMask >= 0x40;
        break;
    default:
        channelsOk = FALSE;
        break;
    }
    ULONG bitsBit = 0;
    switch (Format->wBitsPerSample) {
    case 16:
        bitsBit = 0x02;
        break;
    case 24:
        bitsBit = 0x04;
        break;
    case 32:
        bitsBit = 0x08;
        break;
    default:
        return STATUS_UNSUCCESSFUL;
    }
    if ((m_MixerConfig[2] & rateBit) == 0 || !channelsOk || (m_MixerConfig[8] & bitsBit) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CConvManager::CountFreeConverters() {
    if (m_usConnectionId == 0) {
        return 0;
    }
    ULONG free = 0;
    for (const CONV_SLOT& slot : m_Slots) {
        if (slot.Converter != NULL && slot.Attached == 0) {
            ++free;
        }
    }
    return free;
}

STDMETHODIMP_(NTSTATUS) CConvManager::Attach(PCONV_ATTACH_REQUEST Request, PCONVSTAGE* Converter) {
    if (Request == NULL || Converter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Converter = NULL;
    CONV_SLOT& slot = m_Slots[0];
    if (m_usConnectionId == 0 || slot.Attached != 0 || slot.Converter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = slot.Converter->Open(m_ulSpeed, &Request->Format);
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }
    slot.Converter->AddRef();
    *Converter = slot.Converter;
    slot.Attached = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvManager::Detach(PCONVSTAGE Converter) {
    for (CONV_SLOT& slot : m_Slots) {
        if (slot.Attached != 0 && slot.Converter == Converter && Converter != NULL) {
            Converter->Close();
            slot.Attached = 0;
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- power

STDMETHODIMP_(void) CConvManager::PowerChangeState(POWER_STATE NewState) {
    const ULONG state = static_cast<ULONG>(NewState.DeviceState);
    if (state < 1 || state > 4 || state == m_ulPowerState) {
        return;
    }
    if (state == 1 && !m_bResolutionHeld) {
        ExSetTimerResolution(TIMER_RESOLUTION, TRUE);
        m_bResolutionHeld = TRUE;
    } else if (state != 1 && m_bResolutionHeld) {
        ExSetTimerResolution(0, FALSE);
        m_bResolutionHeld = FALSE;
    }
    m_ulPowerState = state;
}

STDMETHODIMP_(NTSTATUS) CConvManager::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    const ULONG state = static_cast<ULONG>(NewStateQuery.DeviceState);
    return (state == 1 || state == 4) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CConvManager::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    return STATUS_SUCCESS;
}

const VOID* CConvManager::RingBlock(ULONG Index) const {
    if (Index >= CONV_SLOTS || m_Slots[Index].Request.Context == NULL) {
        return NULL;
    }
    return static_cast<CConvSharedRing*>(m_Slots[Index].Request.Context)->Header();
}

// ---------------------------------------------------------------- the stream request

NTSTATUS CConvManager::HandleStreamRequest(PVOID Context, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                                           PULONG BytesReturned) {
    PAGED_CODE();
    *BytesReturned = 0;
    auto self = static_cast<CConvManager*>(Context);
    if (self == NULL || Buffer == NULL || InputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The header and its payload must lie inside both buffers; the length is
    // compared without adding, so no payload length can wrap the sum.
    const ULONG length = InputLength < OutputLength ? InputLength : OutputLength;
    auto request = static_cast<PCONV_STREAM_REQUEST>(Buffer);
    if (length < sizeof(CONV_STREAM_REQUEST) || request->PayloadLength > length - sizeof(CONV_STREAM_REQUEST)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG used = sizeof(CONV_STREAM_REQUEST) + request->PayloadLength;
    NTSTATUS status = self->StreamRequest(request, used);
    if (NT_SUCCESS(status)) {
        *BytesReturned = used;
    }
    return status;
}

BOOLEAN CConvManager::OwnsConnection(const CONV_STREAM_REQUEST* Request) {
    // Another process's connection is answered as a wrong id.
    return m_usConnectionId != 0 && Request->ConnectionId == m_usConnectionId &&
           (m_hConnectionOwner == NULL || m_hConnectionOwner == PsGetCurrentProcessId());
}

USHORT CConvManager::DrawConnectionId() {
    for (ULONG draw = 0; draw < 3; ++draw) {
        m_ulRandom = m_ulRandom * 214013 + 2531011;
        const USHORT id = static_cast<USHORT>((m_ulRandom >> 16) & 0x7FFF);
        if (id != 0) {
            return id;
        }
    }
    return 0x7777;
}

NTSTATUS CConvManager::OpenConnection(PCONV_STREAM_REQUEST Request, ULONG Length) {
    if (Request->Direction != 1 || Request->PayloadLength < 4) {
        return STATUS_INVALID_PARAMETER;
    }
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (m_usConnectionId == 0) {
        m_usConnectionId = DrawConnectionId();
        m_hConnectionOwner = PsGetCurrentProcessId();
        Request->ConnectionId = m_usConnectionId;
        auto payload = reinterpret_cast<PUSHORT>(Request + 1);
        payload[0] = m_usConverterCount;
        payload[1] = 0;
        if (Request->PayloadLength >= 8) {
            payload[2] = m_usConnectionId;
            payload[3] = 0;
        }
        status = STATUS_SUCCESS;
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

VOID CConvManager::CloseConnection() {
    for (ULONG i = 0; i < m_usConverterCount; ++i) {
        if (m_Slots[i].Request.Handler != NULL) {
            CONV_STREAM_REQUEST unmap = {static_cast<USHORT>(i), m_usConnectionId, CONV_CMD_UNMAP, 2, 0};
            m_Slots[i].Request.Handler(m_Slots[i].Request.Context, &unmap, sizeof(unmap));
        }
    }
    m_usConnectionId = 0;
    m_hConnectionOwner = NULL;
}

NTSTATUS CConvManager::StreamRequest(PCONV_STREAM_REQUEST Request, ULONG Length) {
    switch (Request->Command) {
    case CONV_CMD_OPEN:
        return OpenConnection(Request, Length);
    case CONV_CMD_CLOSE: {
        if (Request->Direction != 2) {
            return STATUS_INVALID_PARAMETER;
        }
        KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
        const BOOLEAN owned = OwnsConnection(Request);
        if (owned) {
            m_usConnectionId = 0;
            m_hConnectionOwner = NULL;
        }
        KeReleaseMutex(&m_Mutex, FALSE);
        return owned ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case CONV_CMD_MAP:
    case CONV_CMD_UNMAP: {
        if (!OwnsConnection(Request) || Request->ConverterIndex >= m_usConverterCount) {
            return STATUS_INVALID_PARAMETER;
        }
        const CONV_REQUEST_ENTRY& entry = m_Slots[Request->ConverterIndex].Request;
        if (entry.Handler == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        return entry.Handler(entry.Context, Request, Length);
    }
    case CONV_CMD_CLOSE_ALL:
        if (Request->Direction != 2) {
            return STATUS_INVALID_PARAMETER;
        }
        // Only the caller's own connection, or one the settings preset.
        if (m_hConnectionOwner == NULL || m_hConnectionOwner == PsGetCurrentProcessId()) {
            CloseConnection();
        }
        return STATUS_SUCCESS;
    case CONV_CMD_SPEED: {
        if (Request->PayloadLength < 4) {
            return STATUS_INVALID_PARAMETER;
        }
        auto value = reinterpret_cast<PULONG>(Request + 1);
        switch (Request->Direction) {
        case 1:
            *value = m_ulSpeed;
            return STATUS_SUCCESS;
        case 2:
            if (*value != 1 && *value != 2) {
                return STATUS_INVALID_PARAMETER;
            }
            m_ulSpeed = *value;
            return RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_WRITE, WSTR("Conv"), WSTR("ConvSpeed"), REG_BINARY,
                                          &m_ulSpeed, sizeof(m_ulSpeed));
        case 3:
            return (*value == 1 || *value == 2) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

VOID CConvManager::OnProcessExit(PVOID Context, HANDLE ProcessId) {
    auto self = static_cast<CConvManager*>(Context);
    KeWaitForSingleObject(&self->m_Mutex, Executive, KernelMode, FALSE, NULL);
    // The rings unmap in the ending process's own context; a running stream
    // stays attached.
    for (ULONG i = 0; i < self->m_usConverterCount; ++i) {
        auto ring = static_cast<CConvSharedRing*>(self->m_Slots[i].Request.Context);
        if (ring != NULL) {
            ring->ReleaseProcess(ProcessId);
        }
    }
    if (self->m_usConnectionId != 0 && self->m_hConnectionOwner == ProcessId) {
        self->m_usConnectionId = 0;
        self->m_hConnectionOwner = NULL;
    }
    KeReleaseMutex(&self->m_Mutex, FALSE);
}
