// The vocal-effect and microphone-effect parameter nodes.
#include "FxVoiceNodes.h"

#include <new>

#include "FxParams.h"
#include "pooltag.h"
#include "regaccess.h"

namespace {

// The tags mark each node type's pool allocations, so the memory of the two can be told apart; a
// tag has four characters, hence the trailing space.
constexpr ULONG kVocalNodeTag = PoolTag("VFX ");
constexpr ULONG kMicNodeTag = PoolTag("MAGV");

// The constructor copies this into m_Reverb before Init reads "MicReverb" over it, so the node
// holds a complete record from the start.
const FX_ENVIRONMENT kDefaultMicReverb = {-1000,  -300, 0.0f,   4.0f,  0.59f,  -1821,
                                          0.014f, -161, 0.022f, 20.0f, 100.0f, 5000.0f};

// What the vocal effect works for, its mode by SetMode.
constexpr ULONG kSourceVoice = 0;
constexpr ULONG kSourceChat = 1;
// SelectSource hands these numbers to the effect's SetMode unchanged, so they cannot be renumbered
// here alone. This one goes with id 0.
constexpr ULONG kSourceNone = 3;

// The analog miniport's capture-tap (monitor) modes.
constexpr ULONG kTapOff = 0;
constexpr ULONG kTapOn = 1;
constexpr ULONG kTapByGate = 2;

// Topology node values a capture node keeps: MicMute, MicSel, RecordSel.
LONG LastValueSlot(ULONG Index) {
    // The return type is signed so that -1 can mean "not kept"; a caller passing an arbitrary
    // index must test for it. FX_NODE_RECORD_SEL gives 2, which is why TapWanted and
    // NotifyNodeValue may use that slot untested.
    return Index == FX_NODE_MIC_MUTE ? 0 : Index == FX_NODE_MIC_SELECT ? 1 : Index == FX_NODE_RECORD_SEL ? 2 : -1;
}

// A NULL Left or an index without a slot fails and leaves Values untouched, so success also tells
// the caller that Left can be read.
NTSTATUS StoreLastValue(ULONG* Values, const ULONG* Left, ULONG Index) {
    const LONG slot = LastValueSlot(Index);
    if (slot < 0 || Left == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Values[slot] = *Left;
    return STATUS_SUCCESS;
}

// The caller owns the returned reference. Both Init methods check for NULL and release the engine
// as soon as they have asked it for their effect, so the nodes keep no engine pointer.
PFXENGINE NodeEngine(PMINIPORTEXT Extension) {
    return static_cast<PFXENGINE>(FxNodeQuery(FxNodeEngine(Extension), IID_IFxEngine));
}

}  // namespace

// ---------------------------------------------------------------- vocal effect

NTSTATUS CreateFxVocalFxNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto* node = new (NonPagedPool, kVocalNodeTag) CFxVocalFxNode(DeviceObject);
    if (node == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    // Init comes before any attachment because the property and capture methods use m_pEffect
    // without a NULL test. On failure nobody else holds the node yet, so it is deleted directly.
    const NTSTATUS status = node->Init(Extension);
    if (!NT_SUCCESS(status)) {
        delete node;
        return status;
    }
    node->NonDelegatingQueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(Out));
    Extension->AttachNodeObject(FX_PROPERTY_VOCAL_FX, node->AsUnknown(), FX_ATTACH_PROPERTY);
    Extension->AttachNodeObject(FX_NODE_MIC_SELECT, node->AsUnknown(), FX_ATTACH_LISTEN);
    return STATUS_SUCCESS;
}

// Zeroed members are meaningful here: every client place is free, and m_Pending has no pending
// bit, so the first GetProperty uses the selector in the caller's buffer.
CFxVocalFxNode::CFxVocalFxNode(PDEVICE_OBJECT DeviceObject)
    : CFxNodeBase(DeviceObject),
      m_pExtension(NULL),
      m_pEffect(NULL),
      m_Params(),
      m_Voice(),
      m_Chat(),
      m_Pending(),
      m_LastValues() {}

// The pointer is still NULL when Init failed before the effect was made, and the creator then
// deletes the node, hence the test.
CFxVocalFxNode::~CFxVocalFxNode() {
    if (m_pEffect != NULL) {
        m_pEffect->Release();
        m_pEffect = NULL;
    }
}

NTSTATUS CFxVocalFxNode::Init(PMINIPORTEXT Extension) {
    PAGED_CODE();
    m_pExtension = Extension;
    PFXENGINE engine = NodeEngine(Extension);
    if (engine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PUNKNOWN made = NULL;
    const HRESULT result = engine->CreateVocalFx(&made);
    engine->Release();
    if (result != 0) {
        DbgPrint("[CFxVocalFxNode::Init] no vocal effect 0x%08X\n", result);
        return result;
    }
    // The reference from CreateVocalFx passes to the node, and the destructor releases it. The
    // cast takes the returned pointer as the effect interface without a query.
    m_pEffect = static_cast<IFxVocalEffect*>(made);
    ReadSetting(WSTR("VocalFXParam"), &m_Params, sizeof(m_Params));
    // The local-voice switch belongs to the capture tap; it is not applied.
    m_pEffect->SetRoomEnable(m_Params.VoiceExEnable);
    m_pEffect->SetEchoEnable(m_Params.ChatExEnable);
    m_pEffect->SetEchoPreset(m_Params.ChatExMode);
    m_pEffect->SetMagicVoiceEnable(m_Params.MagicVoiceEnable);
    m_pEffect->SetMagicVoicePreset(m_Params.MagicVoiceMode);
    m_pEffect->SetLocalEnable(m_Params.MicEchoEnable);
    m_pEffect->SetLocalLevel(LONG(m_Params.MicEchoGain));
    return STATUS_SUCCESS;
}

// The size is judged first: exactly 4 bytes is accepted and ignored, other sizes below 16 fail,
// and of anything longer the first 16 bytes are used. A plain selector then changes m_Params,
// drives the effect or the tap, and stores the record.
STDMETHODIMP_(NTSTATUS) CFxVocalFxNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (ValueSize == sizeof(ULONG)) {
        // The capture tap's suspend switch: this node has no tap.
        return STATUS_SUCCESS;
    }
    if (ValueSize < sizeof(FX_VOCAL_REQUEST)) {
        return STATUS_UNSUCCESSFUL;
    }
    FX_VOCAL_REQUEST request;
    // Working on a local copy means that the selector tested here is the one switched on below,
    // and the caller's buffer needs no particular alignment.
    RtlCopyMemory(&request, Value, sizeof(request));
    // This is the first half of a read in two steps: the request is parked, nothing is applied or
    // stored, and the next GetProperty answers it. A later pending request replaces an unanswered
    // one.
    if ((request.Selector & FX_PENDING_SELECTOR) != 0) {
        m_Pending = request;
        return STATUS_SUCCESS;
    }
    HRESULT result = 0;
    switch (request.Selector) {
    case 1:
        m_Params.VoiceExEnable = request.Value1;
        result = m_pEffect->SetRoomEnable(request.Value1);
        break;
    // For example {3, 1, 2, 0} sets ChatExEnable to 1 and ChatExMode to 2, switches the echo on,
    // selects its preset 2 and then writes the record.
    case 3:
        m_Params.ChatExEnable = request.Value1;
        m_Params.ChatExMode = request.Value2;
        m_pEffect->SetEchoEnable(request.Value1);
        m_pEffect->SetEchoPreset(request.Value2);
        break;
    case 4:
        m_Params.MagicVoiceEnable = request.Value1;
        m_Params.MagicVoiceMode = request.Value2;
        m_pEffect->SetMagicVoiceEnable(request.Value1);
        m_pEffect->SetMagicVoicePreset(request.Value2);
        break;
    case 5:
        m_Params.MicEchoEnable = request.Value1;
        m_Params.MicEchoGain = request.Value2;
        m_pEffect->SetLocalEnable(request.Value1);
        result = m_pEffect->SetLocalLevel(LONG(request.Value2));
        break;
    case 2:
    case 6: {
        // Both reach the owner's capture tap.
        PANALOGNODECONTROL control = NULL;
        // The control is queried for each request and released on both paths below. When it is
        // missing, the request fails before any field changes, so setting and tap stay in step.
        if (!NT_SUCCESS(m_pExtension->QueryInterface(IID_IAnalogNodeControl, reinterpret_cast<PVOID*>(&control)))) {
            DbgPrint("[CFxVocalFxNode::SetProperty] selector %u: no capture-tap control\n", request.Selector);
            return STATUS_UNSUCCESSFUL;
        }
        // The 64-bit id arrives in two halves, Value2 low and Value3 high: Value2 = 5 and Value3 =
        // 1 give 0x100000005. Value3 has to be widened before the shift, or its bits would be
        // lost.
        if (request.Selector == 6) {
            // Clients are not settings: nothing is stored.
            ChangeClients(control, request.Value1, ULONGLONG(request.Value3) << 32 | request.Value2);
            control->Release();
            return STATUS_SUCCESS;
        }
        m_Params.LocalVoiceExEnable = request.Value1;
        // The switch matters to the tap just while some voice client is registered. Without one it
        // is stored and the tap is left to the gate; ChangeClients applies it through VoiceTapMode
        // when a voice client comes.
        BOOLEAN voice = FALSE;
        for (const FX_VOCAL_CLIENT& client : m_Voice) {
            voice = voice || client.InUse != 0;
        }
        control->SetMonitorMode(voice ? (m_Params.LocalVoiceExEnable == 1 ? kTapOn : kTapOff) : kTapByGate);
        control->Release();
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // The whole 32-byte record is written whichever field changed. Selector 6, unknown selectors
    // and a missing tap control return earlier, so they leave the setting as it was.
    WriteSetting(WSTR("VocalFXParam"), &m_Params, sizeof(m_Params));
    return NTSTATUS(result);
}

ULONG CFxVocalFxNode::VoiceTapMode() const {
    return m_Params.LocalVoiceExEnable != 0 ? kTapOn : kTapOff;
}

// Splits the id again, low half first: 0x100000005 is passed on as 5 and 1, undoing the join made
// in SetProperty.
VOID CFxVocalFxNode::SelectSource(ULONG Kind, ULONGLONG Id) {
    m_pEffect->SetMode(Kind, ULONG(Id), ULONG(Id >> 32));
}

// A voice client hears itself through the tap as the local-voice switch
// says; chat clients and nobody leave the tap to the record source's gate.
// A full table ignores the newcomer.
VOID CFxVocalFxNode::ChangeClients(PANALOGNODECONTROL Control, ULONG Action, ULONGLONG Id) {
    PAGED_CODE();
    // The tables are paired by index: the voice and the chat client at the same place share a
    // claim on the effect, and the voice client comes first. Arrivals take the first free place of
    // their own table, without a check for an id that is already there.
    switch (Action) {
    case 0:
        for (FX_VOCAL_CLIENT& client : m_Voice) {
            if (client.InUse == 0) {
                client = {Id, 1};
                SelectSource(kSourceVoice, Id);
                Control->SetMonitorMode(VoiceTapMode());
                return;
            }
        }
        return;
    // With voice client 7 at place 0, an arriving chat client 9 also gets place 0 and is recorded,
    // but the effect stays with 7.
    case 1:
        for (ULONG i = 0; i < FX_VOCAL_CLIENTS; ++i) {
            if (m_Chat[i].InUse == 0) {
                m_Chat[i] = {Id, 1};
                // The voice client of the same place keeps the effect.
                if (m_Voice[i].InUse == 0) {
                    SelectSource(kSourceChat, Id);
                }
                Control->SetMonitorMode(kTapByGate);
                return;
            }
        }
        return;
    // The first match frees its place and ends the search; at one place the voice entry is tested
    // before the chat entry. The effect then passes to the partner at that place, or to nobody.
    // With voice 7 and chat 9 at place 0, the departure of 7 selects 9, and the later departure of
    // 9 selects kSourceNone. An unknown id changes nothing.
    case 3:
        for (ULONG i = 0; i < FX_VOCAL_CLIENTS; ++i) {
            if (m_Voice[i].InUse != 0 && m_Voice[i].Id == Id) {
                m_Voice[i] = {};
                if (m_Chat[i].InUse != 0) {
                    SelectSource(kSourceChat, m_Chat[i].Id);
                } else {
                    SelectSource(kSourceNone, 0);
                }
                Control->SetMonitorMode(kTapByGate);
                return;
            }
            if (m_Chat[i].InUse != 0 && m_Chat[i].Id == Id) {
                m_Chat[i] = {};
                // The voice client that stays gets the effect and the tap mode of the local-voice
                // switch again, since the chat client's arrival had set the tap to the gate.
                if (m_Voice[i].InUse != 0) {
                    SelectSource(kSourceVoice, m_Voice[i].Id);
                    Control->SetMonitorMode(VoiceTapMode());
                } else {
                    SelectSource(kSourceNone, 0);
                    Control->SetMonitorMode(kTapByGate);
                }
                return;
            }
        }
        return;
    // Other actions are ignored, and SetProperty still reports success for them.
    default:
        return;
    }
}

// The buffer works both ways: its selector says what is wanted and the values are written beside
// it. Value fields that a selector does not use keep what they held.
STDMETHODIMP_(NTSTATUS) CFxVocalFxNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (ValueSize < sizeof(FX_VOCAL_REQUEST)) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* reply = static_cast<FX_VOCAL_REQUEST*>(Value);
    // A parked request replaces the caller's buffer, so its selector decides the answer. The bit
    // is cleared before the copy; otherwise the switch would match no case, and the next plain
    // read would be answered from the parked request again.
    if ((m_Pending.Selector & FX_PENDING_SELECTOR) != 0) {
        m_Pending.Selector &= ~FX_PENDING_SELECTOR;
        *reply = m_Pending;
    }
    // Selector 6 changes the client list and has no value to read back, so it ends in the default
    // case.
    switch (reply->Selector) {
    case 1:
        reply->Value1 = m_Params.VoiceExEnable;
        break;
    case 2:
        reply->Value1 = m_Params.LocalVoiceExEnable;
        break;
    case 3:
        reply->Value1 = m_Params.ChatExEnable;
        reply->Value2 = m_Params.ChatExMode;
        break;
    case 4:
        reply->Value1 = m_Params.MagicVoiceEnable;
        reply->Value2 = m_Params.MagicVoiceMode;
        break;
    case 5:
        reply->Value1 = m_Params.MicEchoEnable;
        reply->Value2 = m_Params.MicEchoGain;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFxVocalFxNode::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    UNREFERENCED_PARAMETER(Right);
    return StoreLastValue(m_LastValues, Left, Index);
}

// Works in place on 16-bit samples. The last argument is 1 here and 0 in the microphone node,
// whose buffer is to hold just what the effect adds.
STDMETHODIMP_(NTSTATUS) CFxVocalFxNode::ProcessCapture(PVOID Buffer, ULONG Frames) {
    // The vocal effect mixes its reverberation with the voice.
    m_pEffect->Process16(static_cast<SHORT*>(Buffer), Frames, 1);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- microphone effect

NTSTATUS CreateFxMicEffectNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject,
                               IFxCaptureTap* Tap) {
    PAGED_CODE();
    // Starting from 1 means that the node is made unless the read puts 0 here.
    ULONG support = 1;
    RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &support, sizeof(support), WSTR("MagicVoiceSupport"));
    // The node stays NULL both when support is 0 and when the allocation fails. The next line
    // turns either into STATUS_NOT_SUPPORTED and reaches Init just with a real node.
    auto* node = support != 0 ? new (NonPagedPool, kMicNodeTag) CFxMicEffectNode(DeviceObject) : NULL;
    NTSTATUS status = support == 0 || node == NULL ? STATUS_NOT_SUPPORTED : node->Init(Extension);
    if (!NT_SUCCESS(status)) {
        // Deleting NULL does nothing, so all three failures share this exit. The node has not
        // taken the tap yet, so its destructor leaves it alone and it has to be freed here.
        delete node;
        if (Tap != NULL) {
            Tap->Free();
        }
        return status;
    }
    node->NonDelegatingQueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(Out));
    Extension->AttachNodeObject(FX_PROPERTY_MIC_EFFECT, node->AsUnknown(), FX_ATTACH_PROPERTY);
    Extension->AttachNodeObject(FX_NODE_MIC_SELECT, node->AsUnknown(), FX_ATTACH_LISTEN);
    // The tap follows the record source: it plays on a microphone only.
    Extension->AttachNodeObject(FX_NODE_RECORD_SEL, node->AsUnknown(), FX_ATTACH_LISTEN);
    // Given last on purpose: until now m_pTap is NULL, so a record source reported during the
    // attachments is remembered but TapWanted stays false. The tap opens at a later StepTap or
    // resume.
    node->TakeCaptureTap(Tap);
    return STATUS_SUCCESS;
}

// The general switch starts on while both effects' own switches start off, so neither effect is
// selected until a setting or a request turns it on.
CFxMicEffectNode::CFxMicEffectNode(PDEVICE_OBJECT DeviceObject)
    : CFxNodeBase(DeviceObject),
      m_pEffect(NULL),
      m_ulEchoGain(0),
      m_ulMode(0),
      m_ulMagicVoiceMode(0),
      m_Reverb(kDefaultMicReverb),
      m_bEnableMicEffect(TRUE),
      m_bEnableMagicVoice(FALSE),
      m_bEnableMicEcho(FALSE),
      m_bActive(FALSE),
      m_pTap(NULL),
      m_bTapOpen(FALSE),
      m_bSuspended(FALSE),
      m_Pending(),
      m_LastValues() {}

CFxMicEffectNode::~CFxMicEffectNode() {
    // CloseTap needs the tap, so it runs before Free. The tap can be NULL, either because the
    // creator was given none or because the node failed before taking it.
    if (m_pTap != NULL) {
        CloseTap();
        m_pTap->Free();
        m_pTap = NULL;
    }
    if (m_pEffect != NULL) {
        m_pEffect->Release();
        m_pEffect = NULL;
    }
}

// Active only while the effect runs: a disabled effect leaves the capture's
// copy as it was, which the capture would then add to the source again. So
// the flag drops before the effect goes and rises once it runs. An effect
// that starts is built with its unit's own reverb record; it takes the
// node's, which the node keeps and reports.
HRESULT CFxMicEffectNode::ApplyActive() {
    // Mode 1 looks at the magic voice switch, any other mode at the echo switch. With mode 1, echo
    // on and magic voice off, nothing is selected and the effect is disabled.
    const BOOLEAN selected = m_ulMode == 1 ? m_bEnableMagicVoice : m_bEnableMicEcho;
    if (!selected || !m_bEnableMicEffect) {
        FxStore(m_bActive, BOOLEAN(FALSE));
        return m_pEffect->Enable(FALSE);
    }
    // The old state has to be read before the store below replaces it. While the effect is already
    // running, Enable(TRUE) is repeated but the reverb record is not sent again.
    const BOOLEAN started = !FxLoad(m_bActive);
    const HRESULT result = m_pEffect->Enable(TRUE);
    if (result == 0 && started) {
        m_pEffect->SetReverbRecord(&m_Reverb);
    }
    // A start that fails leaves the flag FALSE, so ProcessCapture refuses buffers and TapWanted
    // keeps the tap closed.
    FxStore(m_bActive, BOOLEAN(result == 0));
    return result;
}

NTSTATUS CFxMicEffectNode::Init(PMINIPORTEXT Extension) {
    PAGED_CODE();
    PFXENGINE engine = NodeEngine(Extension);
    if (engine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PUNKNOWN made = NULL;
    const HRESULT result = engine->CreateMicEffect(&made);
    engine->Release();
    if (result != 0) {
        DbgPrint("[CFxMicEffectNode::Init] no microphone effect 0x%08X\n", result);
        return result;
    }
    m_pEffect = static_cast<IFxMicEffect*>(made);
    // Each stored value goes to the effect as soon as it is read, while the three switches are
    // collected further down, because ApplyActive needs the mode and all of them together.
    ReadSetting(WSTR("MicEffectMode"), &m_ulMode, sizeof(m_ulMode));
    m_pEffect->SetMode(m_ulMode);
    ReadSetting(WSTR("MagicVoiceMode"), &m_ulMagicVoiceMode, sizeof(m_ulMagicVoiceMode));
    m_pEffect->SetMagicVoicePreset(m_ulMagicVoiceMode);
    ReadSetting(WSTR("MicEchoGain"), &m_ulEchoGain, sizeof(m_ulEchoGain));
    m_pEffect->SetEchoGain(LONG(m_ulEchoGain));
    ReadSetting(WSTR("MicReverb"), &m_Reverb, sizeof(m_Reverb));
    m_pEffect->SetReverbRecord(&m_Reverb);
    struct Flag {
        PCWSTR Name;
        BOOLEAN* Field;
    } flags[] = {{WSTR("EnableMagicVoice"), &m_bEnableMagicVoice},
                 {WSTR("EnableMicEcho"), &m_bEnableMicEcho},
                 {WSTR("EnableMicEffect"), &m_bEnableMicEffect}};
    for (const Flag& flag : flags) {
        // The fields are one byte wide and SetProperty stores one byte, while four are read here.
        // Starting from the field's value keeps the upper bytes zero if just the low one is
        // filled, and any non-zero result counts as on.
        ULONG value = *flag.Field;
        ReadSetting(flag.Name, &value, sizeof(value));
        *flag.Field = value != 0;
    }
    // The result is dropped on purpose of creation: an effect that will not start leaves a node
    // that exists but is inactive, and a later switch request tries again.
    ApplyActive();
    return STATUS_SUCCESS;
}

// All conditions must hold at once. The remembered record source starts at 0, so the tap is not
// wanted until a source of 4 or 11 has been reported.
BOOLEAN CFxMicEffectNode::TapWanted() const {
    const ULONG source = m_LastValues[LastValueSlot(FX_NODE_RECORD_SEL)];
    return m_pTap != NULL && m_bActive && (source == 4 || source == 11);
}

VOID CFxMicEffectNode::OpenTap() {
    PAGED_CODE();
    // An open tap is left as it is, so each successful Open is matched by one Close.
    if (!TapWanted() || m_bTapOpen) {
        return;
    }
    // On a microphone the tap is the engine's mix tap, which takes 16-bit
    // stereo at 48 kHz.
    const WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, sizeof(WAVEFORMATEX)};
    // The derived fields of the format agree: 2 channels of 16 bits make 4 bytes a frame, and
    // 48000 frames a second make 192000 bytes. After a failure the tap counts as closed, and the
    // next StepTap tries again.
    const NTSTATUS status = m_pTap->Open(&format);
    m_bTapOpen = NT_SUCCESS(status);
    if (!m_bTapOpen) {
        DbgPrint("[CFxMicEffectNode::OpenTap] failed 0x%08X\n", status);
    }
}

VOID CFxMicEffectNode::CloseTap() {
    PAGED_CODE();
    // Closing a tap that is not open does nothing, so StepTap and the destructor can call this in
    // any state.
    if (m_pTap != NULL && m_bTapOpen) {
        m_pTap->Close();
        m_bTapOpen = FALSE;
    }
}

VOID CFxMicEffectNode::StepTap() {
    PAGED_CODE();
    if (m_pTap == NULL) {
        return;
    }
    // An open tap is closed even when it is still wanted, so going from source 4 to 11 restarts
    // it. OpenTap decides afresh whether it opens again.
    CloseTap();
    OpenTap();
}

STDMETHODIMP_(NTSTATUS) CFxMicEffectNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (ValueSize == sizeof(ULONG)) {
        // The tap's suspend switch: 1 reopens what a suspend closed.
        ULONG value;
        RtlCopyMemory(&value, Value, sizeof(value));
        // Any value but 1 suspends, and just an open tap is marked as suspended, so a resume does
        // not open a tap that was closed for another reason. OpenTap checks the conditions again,
        // so the tap stays closed if the source has changed meanwhile.
        if (value == 1) {
            if (m_bSuspended) {
                OpenTap();
                m_bSuspended = FALSE;
            }
        } else if (m_bTapOpen) {
            CloseTap();
            m_bSuspended = TRUE;
        }
        return STATUS_SUCCESS;
    }
    // The request holds the selector at byte 0, a value or flag at byte 4 and the reverb record
    // from byte 8, so the record has to fit in the remaining 48 bytes.
    if (ValueSize < FX_MIC_REQUEST_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    const PUCHAR request = static_cast<PUCHAR>(Value);
    ULONG selector, value;
    RtlCopyMemory(&selector, request, sizeof(selector));
    RtlCopyMemory(&value, request + 4, sizeof(value));
    // All 56 bytes are parked for the next GetProperty, and nothing is applied or stored.
    if ((selector & FX_PENDING_SELECTOR) != 0) {
        RtlCopyMemory(m_Pending, request, sizeof(m_Pending));
        return STATUS_SUCCESS;
    }
    // A flag is byte 4 alone, while value spans bytes 4 to 7: the bytes 00 01 00 00 read as value
    // 256 but as flag 0.
    const UCHAR flag = request[4] != 0 ? 1 : 0;
    HRESULT result = 0;
    switch (selector) {
    case 0:
        m_bEnableMicEffect = flag;
        WriteSetting(WSTR("EnableMicEffect"), &flag, 1);
        // ApplyActive has to run before StepTap, because TapWanted reads the m_bActive it sets.
        // Selectors 2 and 5 keep the same order.
        result = ApplyActive();
        StepTap();
        return NTSTATUS(result);
    case 1:
        m_ulMode = value;
        WriteSetting(WSTR("MicEffectMode"), &m_ulMode, sizeof(m_ulMode));
        // The newly selected mode gets its own setting here, because a preset or gain that arrived
        // while the other mode was selected was stored but not sent.
        if (value == 1) {
            m_pEffect->SetMode(1);
            m_pEffect->SetMagicVoicePreset(m_ulMagicVoiceMode);
        } else {
            m_pEffect->SetMode(0);
            m_pEffect->SetEchoGain(LONG(m_ulEchoGain));
        }
        return STATUS_SUCCESS;
    case 2:
        m_bEnableMicEcho = flag;
        WriteSetting(WSTR("EnableMicEcho"), &flag, 1);
        result = ApplyActive();
        // ApplyActive sends the record just when the effect starts; this also covers an effect
        // that was already running. The result of this call then replaces that of ApplyActive.
        if (FxLoad(m_bActive)) {
            result = m_pEffect->SetReverbRecord(&m_Reverb);
        }
        StepTap();
        return NTSTATUS(result);
    case 3:
        m_ulEchoGain = value;
        WriteSetting(WSTR("MicEchoGain"), &m_ulEchoGain, sizeof(m_ulEchoGain));
        if (m_ulMode == 0) {
            m_pEffect->SetEchoGain(LONG(value));
        }
        return STATUS_SUCCESS;
    case 4:
        m_ulMagicVoiceMode = value;
        WriteSetting(WSTR("MagicVoiceMode"), &m_ulMagicVoiceMode, sizeof(m_ulMagicVoiceMode));
        // In another mode the preset is just kept; selector 1 sends it when mode 1 is chosen.
        if (m_ulMode == 1) {
            m_pEffect->SetMagicVoicePreset(value);
        }
        return STATUS_SUCCESS;
    case 5:
        m_bEnableMagicVoice = flag;
        WriteSetting(WSTR("EnableMagicVoice"), &flag, 1);
        result = ApplyActive();
        StepTap();
        return NTSTATUS(result);
    case 6:
        RtlCopyMemory(&m_Reverb, request + 8, sizeof(m_Reverb));
        WriteSetting(WSTR("MicReverb"), &m_Reverb, sizeof(m_Reverb));
        // Sent whether or not the effect is active. ApplyActive sends the kept record again at the
        // next start, because starting builds the effect with its own.
        return NTSTATUS(m_pEffect->SetReverbRecord(&m_Reverb));
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Resident: the reply is built from the node's fields without a lock.
STDMETHODIMP_(NTSTATUS) CFxMicEffectNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Request);
    if (ValueSize < FX_MIC_REQUEST_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    const PUCHAR reply = static_cast<PUCHAR>(Value);
    ULONG pending;
    RtlCopyMemory(&pending, m_Pending, sizeof(pending));
    // The cleared selector is written back before the copy, so the reply carries a plain selector
    // and the parked request is answered once.
    if ((pending & FX_PENDING_SELECTOR) != 0) {
        pending &= ~FX_PENDING_SELECTOR;
        RtlCopyMemory(m_Pending, &pending, sizeof(pending));
        RtlCopyMemory(reply, m_Pending, sizeof(m_Pending));
    }
    ULONG selector;
    RtlCopyMemory(&selector, reply, sizeof(selector));
    switch (selector) {
    case 0:
        // Flags fill byte 4 alone; bytes 5 to 7 keep what the buffer held, so a reader should not
        // take the flag as a ULONG.
        reply[4] = m_bEnableMicEffect;
        break;
    case 1:
        RtlCopyMemory(reply + 4, &m_ulMode, sizeof(ULONG));
        break;
    case 2:
        reply[4] = m_bEnableMicEcho;
        break;
    case 3:
        RtlCopyMemory(reply + 4, &m_ulEchoGain, sizeof(ULONG));
        break;
    case 4:
        RtlCopyMemory(reply + 4, &m_ulMagicVoiceMode, sizeof(ULONG));
        break;
    case 5:
        reply[4] = m_bEnableMagicVoice;
        break;
    case 6:
        RtlCopyMemory(reply + 8, &m_Reverb, sizeof(m_Reverb));
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFxMicEffectNode::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    UNREFERENCED_PARAMETER(Right);
    // The old source has to be taken before StoreLastValue overwrites it, or the comparison below
    // would find no change.
    const ULONG before = m_LastValues[LastValueSlot(FX_NODE_RECORD_SEL)];
    const NTSTATUS status = StoreLastValue(m_LastValues, Left, Index);
    // The status is tested before Left is read, since success shows that it is not NULL. A
    // repeated report of the same source does not restart the tap.
    if (Index == FX_NODE_RECORD_SEL && NT_SUCCESS(status) && *Left != before) {
        StepTap();
    }
    return status;
}

// The buffer is the capture's effect copy: it becomes what the effect adds.
// While the effect is off the copy is left alone and the caller told so.
STDMETHODIMP_(NTSTATUS) CFxMicEffectNode::ProcessCapture(PVOID Buffer, ULONG Frames) {
    if (!FxLoad(m_bActive)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pEffect->Process16(static_cast<SHORT*>(Buffer), Frames, 0);
    return STATUS_SUCCESS;
}

// The echo keeps its tail and its block from call to call; once the capture
// stops, what it holds belongs to a recording that ended (and perhaps to
// another rate), so the effect is built again with the node's settings.
STDMETHODIMP_(NTSTATUS) CFxMicEffectNode::Reset() {
    PAGED_CODE();
    if (!FxLoad(m_bActive)) {
        return STATUS_SUCCESS;
    }
    // Lowering the flag first turns buffers away while the effect is rebuilt. It also makes
    // ApplyActive see a fresh start and send m_Reverb; with the flag still up, the rebuilt effect
    // would keep its own record.
    FxStore(m_bActive, BOOLEAN(FALSE));
    m_pEffect->Enable(FALSE);
    // If the restart fails, the flag stays FALSE, so later buffers are refused until a switch
    // request starts the effect again.
    const HRESULT result = ApplyActive();
    if (result != 0) {
        DbgPrint("[CFxMicEffectNode::Reset] the effect did not start again 0x%08X\n", result);
    }
    return NTSTATUS(result);
}
