// The 3D property handler: request validation and the writes and reads of
// the listener records, the voice's DS3D block, the environment and the
// voice's EAX buffer, with the updates that carry a change to the voices.
#include "FxPropertySet.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "FxDs3d.h"
#include "FxEngine.h"
#include "FxRoomProcessor.h"
#include "FxVoice.h"
#include "FxVoiceEnvLink.h"

namespace {

// Where a DS3D property lives in its 64-byte block, and its size.
struct FX_BLOCK_FIELD {
    ULONG Offset;
    ULONG Size;
};

const FX_BLOCK_FIELD kListenerFields[] = {
    {0, sizeof(FX_DS3D_LISTENER)},
    {offsetof(FX_DS3D_LISTENER, Position), 12},
    {offsetof(FX_DS3D_LISTENER, Velocity), 12},
    {offsetof(FX_DS3D_LISTENER, Front), 24},  // front, then top
    {offsetof(FX_DS3D_LISTENER, DistanceFactor), 4},
    {offsetof(FX_DS3D_LISTENER, RolloffFactor), 4},
    {offsetof(FX_DS3D_LISTENER, DopplerFactor), 4},
};
const ULONG kListenerBatch = 7;
const ULONG kListenerAllocation = 8;

const FX_BLOCK_FIELD kBufferFields[] = {
    {0, sizeof(FX_DS3D_BUFFER)},
    {offsetof(FX_DS3D_BUFFER, Position), 12},
    {offsetof(FX_DS3D_BUFFER, Velocity), 12},
    {offsetof(FX_DS3D_BUFFER, InsideConeAngle), 8},  // inside, then outside
    {offsetof(FX_DS3D_BUFFER, ConeOrientation), 12},
    {offsetof(FX_DS3D_BUFFER, ConeOutsideVolume), 4},
    {offsetof(FX_DS3D_BUFFER, MinDistance), 4},
    {offsetof(FX_DS3D_BUFFER, MaxDistance), 4},
    {offsetof(FX_DS3D_BUFFER, Mode), 4},
};

const ULONG kEngineInfo = 0;
const ULONG kEngineValue = 1;
const ULONG kEngineSpeakerConfig = 9;

template <typename T, size_t N>
constexpr ULONG CountOf(const T (&)[N]) {
    return ULONG(N);
}

// A Get needs at least Size bytes; nothing is returned otherwise.
HRESULT Answer(PVOID Value, ULONG Have, const VOID* From, ULONG Size, PULONG Returned) {
    if (Value == NULL || Have < Size) {
        *Returned = 0;
        return E_INVALIDARG;
    }
    memcpy(Value, From, Size);
    *Returned = Size;
    return 0;
}

template <typename T>
T Read(const VOID* Value) {
    T v;
    memcpy(&v, Value, sizeof(v));
    return v;
}

BOOL IsSet(REFGUID A, REFGUID B) {
    return IsEqualGUIDAligned(A, B);
}

// Positions, directions, distances and factors are lengths and ratios: no
// NaN or infinity among them, no factor below zero, and no orientation whose
// right axis (the cross product of front and top, taken in floats) is no
// float. Anything else would reach the voice's levels and steps as integers
// that do not exist.
template <size_t N>
BOOL AllFinite(const FLOAT (&Values)[N]) {
    for (FLOAT v : Values) {
        if (!std::isfinite(v)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL IsUsable(const FX_DS3D_LISTENER& L) {
    const FLOAT factors[] = {L.DistanceFactor, L.RolloffFactor, L.DopplerFactor};
    if (!AllFinite(L.Position) || !AllFinite(L.Velocity) || !AllFinite(L.Front) || !AllFinite(L.Top) ||
        !AllFinite(factors)) {
        return FALSE;
    }
    for (FLOAT factor : factors) {
        if (factor < 0.0f) {
            return FALSE;
        }
    }
    for (FLOAT f : L.Front) {
        for (FLOAT t : L.Top) {
            if (fabs(DOUBLE(f) * t) > FLT_MAX) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

BOOL IsUsable(const FX_DS3D_BUFFER& B) {
    const FLOAT distances[] = {B.MinDistance, B.MaxDistance};
    return AllFinite(B.Position) && AllFinite(B.Velocity) && AllFinite(B.ConeOrientation) && AllFinite(distances);
}

}  // namespace

CFx3DVoiceProps::CFx3DVoiceProps() : m_pVoice(NULL), m_pEngine(NULL), m_Unbound(1), m_EngineValue(1.0f) {}

VOID CFx3DVoiceProps::Bind(CFxVoice* Voice, CFxEngine* Engine) {
    m_pVoice = Voice;
    m_pEngine = Engine;
    m_Unbound = 0;
}

NTSTATUS CFx3DVoiceProps::QueryInterface(REFIID InterfaceId, PVOID* Interface) {
    return m_pVoice->QueryInterface(InterfaceId, Interface);
}

ULONG CFx3DVoiceProps::AddRef() {
    return m_pVoice->AddRef();
}

ULONG CFx3DVoiceProps::Release() {
    return m_pVoice->Release();
}

// ---------------------------------------------------------------- dispatch

HRESULT CFx3DVoiceProps::Get(const FX_VOICE_PROPERTY_REQUEST* Request, PVOID Instance, ULONG InstanceSize, PVOID Value,
                             ULONG ValueSize, PULONG Returned) {
    UNREFERENCED_PARAMETER(Instance);
    UNREFERENCED_PARAMETER(InstanceSize);
    *Returned = 0;
    if (m_Unbound || m_pEngine == NULL || Request == NULL) {
        return E_NOTIMPL;
    }
    const GUID& set = Request->Set;
    const ULONG id = Request->Id;
    HRESULT status = E_NOTIMPL;
    m_pEngine->LockEngine();
    if (IsSet(set, DSPROPSETID_DirectSound3DListener)) {
        status = GetListener(Request->Instance, id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_Fx3DSpeakerConfig) && id == 0) {
        const ULONG config = m_pEngine->EffectiveCode();
        status = Answer(Value, ValueSize, &config, sizeof(config), Returned);
    } else if (IsSet(set, DSPROPSETID_DirectSound3DBuffer)) {
        status = GetBuffer(id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_FxEax2Listener)) {
        status = GetEax2Listener(id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_FxEax2Buffer)) {
        status = GetEax2Buffer(id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_FxEax1Reverb)) {
        status = GetEax1Reverb(id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_FxEax1BufferReverb)) {
        status = GetEax1Buffer(id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_FxVoiceManager)) {
        status = GetVoiceManager(id, Value, ValueSize, Returned);
    } else if (IsSet(set, PROPSETID_Fx3DEngine)) {
        status = GetEngine(id, Value, ValueSize, Returned);
    }
    m_pEngine->UnlockEngine();
    return status;
}

HRESULT CFx3DVoiceProps::Set(const FX_VOICE_PROPERTY_REQUEST* Request, PVOID Instance, ULONG InstanceSize, PVOID Value,
                             ULONG ValueSize) {
    UNREFERENCED_PARAMETER(Instance);
    UNREFERENCED_PARAMETER(InstanceSize);
    if (m_Unbound || m_pEngine == NULL || Request == NULL) {
        return E_NOTIMPL;
    }
    const GUID& set = Request->Set;
    const ULONG id = Request->Id;
    const ULONG listener = Request->Instance;
    HRESULT status = E_NOTIMPL;
    m_pEngine->LockEngine();
    if (IsSet(set, DSPROPSETID_DirectSound3DListener)) {
        status = SetListener(listener, id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_Fx3DSpeakerConfig) && id == 0) {
        status = Value != NULL && ValueSize == sizeof(ULONG) ? m_pEngine->SetSpeakerConfig(Read<ULONG>(Value))
                                                             : E_INVALIDARG;
    } else if (IsSet(set, DSPROPSETID_DirectSound3DBuffer)) {
        status = SetBuffer(listener, id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_FxEax2Listener)) {
        status = SetEax2Listener(listener, id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_FxEax2Buffer)) {
        status = SetEax2Buffer(listener, id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_FxEax1Reverb)) {
        status = SetEax1Reverb(listener, id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_FxEax1BufferReverb)) {
        status = SetEax1Buffer(listener, id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_FxVoiceManager)) {
        status = SetVoiceManager(id, Value, ValueSize);
    } else if (IsSet(set, PROPSETID_Fx3DEngine)) {
        status = SetEngine(id, Value, ValueSize);
    }
    m_pEngine->UnlockEngine();
    return status;
}

HRESULT CFx3DVoiceProps::QuerySupport(REFGUID Set, ULONG Id, PULONG Support) {
    const ULONG both = FX_VOICE_PROPERTY_GET | FX_VOICE_PROPERTY_SET;
    ULONG support = 0;
    const BOOL staged = m_pEngine != NULL && m_pEngine->OutputStage() != NULL;
    if (IsSet(Set, DSPROPSETID_DirectSound3DListener)) {
        support = Id <= kListenerBatch ? both : Id == kListenerAllocation ? FX_VOICE_PROPERTY_SET : 0;
    } else if (IsSet(Set, PROPSETID_Fx3DSpeakerConfig)) {
        support = Id == 0 ? both : 0;
    } else if (IsSet(Set, DSPROPSETID_DirectSound3DBuffer)) {
        support = Id < CountOf(kBufferFields) ? both : 0;
    } else if (IsSet(Set, PROPSETID_FxEax2Listener)) {
        support = staged && Id <= 15 ? both : 0;
    } else if (IsSet(Set, PROPSETID_FxEax2Buffer)) {
        support = staged && Id <= 14 ? both : 0;
    } else if (IsSet(Set, PROPSETID_FxEax1Reverb)) {
        support = staged && Id <= 4 ? both : 0;
    } else if (IsSet(Set, PROPSETID_FxEax1BufferReverb)) {
        support = staged && Id <= 1 ? both : 0;
    } else if (IsSet(Set, PROPSETID_FxVoiceManager)) {
        support = Id <= 1 ? both : Id == 2 ? FX_VOICE_PROPERTY_GET : 0;
    } else if (IsSet(Set, PROPSETID_Fx3DEngine)) {
        // Only the ids that have a handler.
        support = Id == kEngineInfo || Id == kEngineValue || Id == kEngineSpeakerConfig ? both : 0;
    }
    *Support = support;
    return 0;
}

// ---------------------------------------------------------------- DS3D

HRESULT CFx3DVoiceProps::GetListener(ULONG ListenerId, ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    CFx3DListener* listener = static_cast<CFx3DListener*>(m_pEngine->FindSource(ListenerId));
    if (listener == NULL) {
        return E_NOTIMPL;
    }
    if (Id == kListenerBatch) {
        return Answer(Value, Size, &listener->Batch, sizeof(ULONG), Returned);
    }
    if (Id >= CountOf(kListenerFields)) {
        return E_NOTIMPL;
    }
    const FX_BLOCK_FIELD& f = kListenerFields[Id];
    return Answer(Value, Size, reinterpret_cast<const UCHAR*>(&listener->Current) + f.Offset, f.Size, Returned);
}

HRESULT CFx3DVoiceProps::SetListener(ULONG ListenerId, ULONG Id, const VOID* Value, ULONG Size) {
    if (Value == NULL || Size != (Id < CountOf(kListenerFields) ? kListenerFields[Id].Size : sizeof(ULONG))) {
        return Id <= kListenerAllocation ? E_INVALIDARG : E_NOTIMPL;
    }
    if (Id == kListenerAllocation) {
        const BOOL done =
            Read<ULONG>(Value) != 0 ? m_pEngine->AddSource(ListenerId) : m_pEngine->RemoveSource(ListenerId);
        return done ? 0 : E_FAIL;
    }
    CFx3DListener* listener = static_cast<CFx3DListener*>(m_pEngine->FindSource(ListenerId));
    if (listener == NULL) {
        return E_NOTIMPL;
    }
    if (Id == kListenerBatch) {
        listener->SetBatch(Read<ULONG>(Value));
        return 0;
    }
    if (Id >= CountOf(kListenerFields)) {
        return E_NOTIMPL;
    }
    const FX_BLOCK_FIELD& f = kListenerFields[Id];
    FX_DS3D_LISTENER next = listener->Current;
    memcpy(reinterpret_cast<PUCHAR>(&next) + f.Offset, Value, f.Size);
    if (!IsUsable(next)) {
        return E_INVALIDARG;
    }
    listener->Current = next;
    listener->Commit();
    return 0;
}

HRESULT CFx3DVoiceProps::GetBuffer(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    if (Id >= CountOf(kBufferFields)) {
        return E_NOTIMPL;
    }
    const FX_BLOCK_FIELD& f = kBufferFields[Id];
    const FX_DS3D_BUFFER& block = m_pVoice->Source3D().Requested;
    return Answer(Value, Size, reinterpret_cast<const UCHAR*>(&block) + f.Offset, f.Size, Returned);
}

HRESULT CFx3DVoiceProps::SetBuffer(ULONG ListenerId, ULONG Id, const VOID* Value, ULONG Size) {
    if (Id >= CountOf(kBufferFields)) {
        return E_NOTIMPL;
    }
    const FX_BLOCK_FIELD& f = kBufferFields[Id];
    if (Value == NULL || Size != f.Size) {
        return E_INVALIDARG;
    }
    FX_DS3D_BUFFER next = m_pVoice->Source3D().Requested;
    memcpy(reinterpret_cast<PUCHAR>(&next) + f.Offset, Value, f.Size);
    if (next.ConeOutsideVolume < -10000 || !IsUsable(next)) {
        return E_INVALIDARG;
    }
    m_pVoice->Source3D().Requested = next;
    m_pVoice->Update3D(ListenerId);
    return 0;
}

// ---------------------------------------------------------------- EAX

CFxEaxListener* CFx3DVoiceProps::EnterLevel(ULONG Level) {
    if (m_pEngine->OutputStage() == NULL) {
        return NULL;
    }
    if (Level == FX_ENV_LEVEL_EAX2) {
        m_pEngine->SelectRoomKindEight();
    } else {
        m_pEngine->SelectRoomKindOne();
    }
    // An engine that holds its own level keeps it: the request is refused.
    CFxRoomProcessor* room = m_pEngine->GetRoomProcessorIfKind(1);
    if (room == NULL || room->Kind() != Level) {
        return NULL;
    }
    return static_cast<CFxEnvironmentRoom*>(room)->Environment();
}

CFxEaxBuffer* CFx3DVoiceProps::EaxBuffer(ULONG Level) {
    IFxVoiceSendObject* object = m_pVoice->SendObject();
    if (object == NULL || object->Kind() < Level) {
        return NULL;
    }
    return static_cast<CFxEaxBuffer*>(object);
}

HRESULT CFx3DVoiceProps::GetEax2Listener(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    CFxEaxListener* environment = EnterLevel(FX_ENV_LEVEL_EAX2);
    // A deferred id is a Set's form only.
    if (environment == NULL || Id > 15) {
        return E_NOTIMPL;
    }
    const FX_EAX2_LISTENER& values = environment->Eax2();
    if (Id == 0) {
        return 0;
    }
    if (Id == 1) {
        return Answer(Value, Size, &values, sizeof(values), Returned);
    }
    return Answer(Value, Size, reinterpret_cast<const UCHAR*>(&values) + (Id - 2) * sizeof(ULONG), sizeof(ULONG),
                  Returned);
}

HRESULT CFx3DVoiceProps::SetEax2Listener(ULONG ListenerId, ULONG Id, const VOID* Value, ULONG Size) {
    CFxEaxListener* environment = EnterLevel(FX_ENV_LEVEL_EAX2);
    const ULONG id = Id & 0xFFFF;
    if (environment == NULL || id > 15) {
        return E_NOTIMPL;
    }
    if (id != 0 && (Value == NULL || Size != (id == 1 ? sizeof(FX_EAX2_LISTENER) : sizeof(ULONG)))) {
        return E_INVALIDARG;
    }
    switch (id) {
    case 1:
        environment->SetAll(static_cast<const FX_EAX2_LISTENER*>(Value));
        break;
    case 2:
        environment->SetRoom(Read<LONG>(Value));
        break;
    case 3:
        environment->SetRoomHF(Read<LONG>(Value));
        break;
    case 4:
        environment->SetRoomRolloffFactor(Read<FLOAT>(Value));
        break;
    case 5:
        environment->SetDecayTime(Read<FLOAT>(Value));
        break;
    case 6:
        environment->SetDecayHFRatio(Read<FLOAT>(Value));
        break;
    case 7:
        environment->SetReflections(Read<LONG>(Value));
        break;
    case 8:
        environment->SetReflectionsDelay(Read<FLOAT>(Value));
        break;
    case 9:
        environment->SetReverb(Read<LONG>(Value));
        break;
    case 10:
        environment->SetReverbDelay(Read<FLOAT>(Value));
        break;
    case 11:
        environment->SetEnvironment(Read<ULONG>(Value));
        break;
    case 12:
        environment->SetEnvironmentSize(Read<FLOAT>(Value));
        break;
    case 13:
        environment->SetEnvironmentDiffusion(Read<FLOAT>(Value));
        break;
    case 14:
        environment->SetAirAbsorptionHF(Read<FLOAT>(Value));
        break;
    case 15:
        environment->SetFlags(Read<ULONG>(Value));
        break;
    default:
        break;
    }
    if (!(Id & FX_PROPERTY_DEFERRED)) {
        environment->CommitPending();
        m_pEngine->RefreshVoicesForSource(ListenerId);
        environment->Commit();
    }
    return 0;
}

HRESULT CFx3DVoiceProps::GetEax2Buffer(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    CFxEaxBuffer* buffer = EnterLevel(FX_ENV_LEVEL_EAX2) != NULL ? EaxBuffer(FX_ENV_LEVEL_EAX2) : NULL;
    if (buffer == NULL || Id > 14) {
        return E_NOTIMPL;
    }
    if (Id == 0) {
        return 0;
    }
    if (Id == 1) {
        FX_EAX2_BUFFER values;
        buffer->GetAll(&values);
        return Answer(Value, Size, &values, sizeof(values), Returned);
    }
    if (Value == NULL || Size < sizeof(ULONG)) {
        return E_INVALIDARG;
    }
    const HRESULT status = buffer->GetProperty(Id, Value);
    *Returned = status == 0 ? sizeof(ULONG) : 0;
    return status;
}

HRESULT CFx3DVoiceProps::SetEax2Buffer(ULONG ListenerId, ULONG Id, const VOID* Value, ULONG Size) {
    // Without the voice's EAX 2.0 buffer object there is nothing to set.
    CFxEaxBuffer* buffer = EnterLevel(FX_ENV_LEVEL_EAX2) != NULL ? EaxBuffer(FX_ENV_LEVEL_EAX2) : NULL;
    const ULONG id = Id & 0xFFFF;
    if (buffer == NULL || id > 14) {
        return E_NOTIMPL;
    }
    HRESULT status = 0;
    if (id == 1) {
        status =
            Size == sizeof(FX_EAX2_BUFFER) ? buffer->SetAll(static_cast<const FX_EAX2_BUFFER*>(Value)) : E_INVALIDARG;
    } else if (id != 0) {
        status = Size == sizeof(ULONG) ? buffer->SetProperty(id, Value) : E_INVALIDARG;
    }
    if (!(Id & FX_PROPERTY_DEFERRED)) {
        buffer->Commit();
    }
    m_pVoice->Update3D(ListenerId);
    return status;
}

HRESULT CFx3DVoiceProps::GetEax1Reverb(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    CFxEaxListener* environment = EnterLevel(FX_ENV_LEVEL_EAX1);
    if (environment == NULL || Id > 4) {
        return E_NOTIMPL;
    }
    const FX_EAX1_LISTENER& values = environment->Eax1();
    if (Id == 0) {
        return Answer(Value, Size, &values, sizeof(values), Returned);
    }
    return Answer(Value, Size, reinterpret_cast<const UCHAR*>(&values) + (Id - 1) * sizeof(ULONG), sizeof(ULONG),
                  Returned);
}

HRESULT CFx3DVoiceProps::SetEax1Reverb(ULONG ListenerId, ULONG Id, const VOID* Value, ULONG Size) {
    CFxEaxListener* environment = EnterLevel(FX_ENV_LEVEL_EAX1);
    if (environment == NULL || Id > 4) {
        return E_NOTIMPL;
    }
    if (Value == NULL || Size != (Id == 0 ? sizeof(FX_EAX1_LISTENER) : sizeof(ULONG))) {
        return E_INVALIDARG;
    }
    switch (Id) {
    case 0:
        environment->SetEax1All(static_cast<const FX_EAX1_LISTENER*>(Value));
        break;
    case 1:
        environment->SetEax1Environment(Read<ULONG>(Value));
        break;
    case 2:
        environment->SetEax1Volume(Read<FLOAT>(Value));
        break;
    case 3:
        environment->SetEax1DecayTime(Read<FLOAT>(Value));
        break;
    default:
        environment->SetEax1Damping(Read<FLOAT>(Value));
        break;
    }
    environment->CommitEax1();
    m_pEngine->RefreshVoicesForSource(ListenerId);
    return 0;
}

HRESULT CFx3DVoiceProps::GetEax1Buffer(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    CFxEaxBuffer* buffer = EnterLevel(FX_ENV_LEVEL_EAX1) != NULL ? EaxBuffer(FX_ENV_LEVEL_EAX1) : NULL;
    if (buffer == NULL || Id > 1) {
        return E_NOTIMPL;
    }
    const FLOAT mix = buffer->ReverbMix();
    return Answer(Value, Size, &mix, sizeof(mix), Returned);
}

HRESULT CFx3DVoiceProps::SetEax1Buffer(ULONG ListenerId, ULONG Id, const VOID* Value, ULONG Size) {
    CFxEaxBuffer* buffer = EnterLevel(FX_ENV_LEVEL_EAX1) != NULL ? EaxBuffer(FX_ENV_LEVEL_EAX1) : NULL;
    if (buffer == NULL || Id > 1) {
        return E_NOTIMPL;
    }
    if (Value == NULL || Size != sizeof(FLOAT)) {
        return E_INVALIDARG;
    }
    const HRESULT status = buffer->SetReverbMix(Read<FLOAT>(Value));
    if (status == 0) {
        m_pVoice->Update3D(ListenerId);
    }
    return status;
}

// ---------------------------------------------------------------- voice manager, engine

HRESULT CFx3DVoiceProps::GetVoiceManager(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    switch (Id) {
    case 0: {
        const ULONG mode = m_pEngine->StealMode();
        if (Value != NULL && Size == 1) {
            *static_cast<PUCHAR>(Value) = UCHAR(mode);
            *Returned = 1;
            return 0;
        }
        return Answer(Value, Size, &mode, sizeof(mode), Returned);
    }
    case 1: {
        const ULONG priority = m_pVoice->StealRank();
        return Answer(Value, Size, &priority, sizeof(priority), Returned);
    }
    case 2: {
        const ULONG state = m_pVoice->Status();
        return Answer(Value, Size, &state, sizeof(state), Returned);
    }
    default:
        return E_NOTIMPL;
    }
}

HRESULT CFx3DVoiceProps::SetVoiceManager(ULONG Id, const VOID* Value, ULONG Size) {
    if (Id > 1) {
        return E_NOTIMPL;
    }
    if (Value == NULL || Size == 0) {
        return E_INVALIDARG;
    }
    if (Id == 0) {
        const ULONG mode = Size == sizeof(ULONG) ? Read<ULONG>(Value) : *static_cast<const UCHAR*>(Value);
        if (mode > 3) {
            return E_INVALIDARG;
        }
        m_pEngine->SetStealMode(mode);
        return 0;
    }
    if (Size != sizeof(ULONG)) {
        return E_INVALIDARG;
    }
    m_pVoice->SetStealRank(Read<ULONG>(Value));
    return 0;
}

HRESULT CFx3DVoiceProps::GetEngine(ULONG Id, PVOID Value, ULONG Size, PULONG Returned) {
    switch (Id) {
    case kEngineInfo: {
        UCHAR info[FX_ENGINE_INFO_BYTES];
        m_pEngine->GetEngineInfo(info);
        return Answer(Value, Size, info, sizeof(info), Returned);
    }
    case kEngineValue:
        return Answer(Value, Size, &m_EngineValue, sizeof(m_EngineValue), Returned);
    case kEngineSpeakerConfig: {
        const ULONG config = m_pEngine->EffectiveCode();
        return Answer(Value, Size, &config, sizeof(config), Returned);
    }
    default:
        return E_NOTIMPL;
    }
}

HRESULT CFx3DVoiceProps::SetEngine(ULONG Id, const VOID* Value, ULONG Size) {
    switch (Id) {
    case kEngineInfo:
        if (Value == NULL || Size != FX_ENGINE_INFO_BYTES) {
            return E_INVALIDARG;
        }
        m_pEngine->HandshakeSet(static_cast<const ULONG*>(Value));
        return 0;
    case kEngineValue:
        if (Value == NULL || Size != sizeof(FLOAT)) {
            return E_INVALIDARG;
        }
        m_EngineValue = Read<FLOAT>(Value);
        return 0;
    case kEngineSpeakerConfig:
        if (Value == NULL || Size < sizeof(ULONG)) {
            return E_INVALIDARG;
        }
        return m_pEngine->SetSpeakerConfig(Read<ULONG>(Value));
    default:
        return E_NOTIMPL;
    }
}
