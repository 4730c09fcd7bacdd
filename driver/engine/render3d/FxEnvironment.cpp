// The listener-level environment: staging, clamping and converting the
// EAX 1.0, I3DL2 and EAX 2.0 listener properties into the reverb's row.
#include "FxEnvironment.h"

#include <cmath>
#include <cstring>

#include "FxAlloc.h"

namespace {

template <typename T>
T Clamp(T Value, T Low, T High) {
    return Value < Low ? Low : (Value > High ? High : Value);
}

// Non-numbers clamp to the low end.
FLOAT ClampFloat(FLOAT Value, FLOAT Low, FLOAT High) {
    if (!(Value >= Low)) {
        return Low;
    }
    return Value > High ? High : Value;
}

LONG Round(DOUBLE Value) {
    LONG rounded = static_cast<LONG>(Value + 0.5);
    if (rounded < 0) {
        rounded -= 1;
    }
    return rounded;
}

// Column 10 from I3DL2 density and decay time.
FLOAT SizeFromDensity(FLOAT Density, FLOAT DecayTime) {
    const FLOAT size = (2.0f - 0.01f * Density) * 5.0f * (DecayTime - 1.0f);
    return ClampFloat(size, 1.0f, 60.0f);
}

VOID ClampI3DL2(FX_ENVIRONMENT* R) {
    R->Room = Clamp<LONG>(R->Room, -10000, 0);
    R->RoomHF = Clamp<LONG>(R->RoomHF, -10000, 0);
    R->RoomRolloffFactor = ClampFloat(R->RoomRolloffFactor, 0.0f, 10.0f);
    R->DecayTime = ClampFloat(R->DecayTime, 0.1f, 20.0f);
    R->DecayHFRatio = ClampFloat(R->DecayHFRatio, 0.1f, 2.0f);
    R->Reflections = Clamp<LONG>(R->Reflections, -10000, 1000);
    R->ReflectionsDelay = ClampFloat(R->ReflectionsDelay, 0.0f, 0.3f);
    R->Reverb = Clamp<LONG>(R->Reverb, -10000, 2000);
    R->ReverbDelay = ClampFloat(R->ReverbDelay, 0.0f, 0.1f);
    R->Diffusion = ClampFloat(R->Diffusion, 0.0f, 100.0f);
    R->Density = ClampFloat(R->Density, 0.0f, 100.0f);
    R->HFReference = ClampFloat(R->HFReference, 20.0f, 20000.0f);
}

const FX_REVERB_PARAMS kDefaultParams = {0,    0,    0.0f, 0.0f, 0.0f,    20.0f, 0,    0.0f, 0,
                                         0.0f, 0.0f, 0.0f, 0.0f, 5000.0f, 0.0f,  0.0f, 0};

}  // namespace

LONG FxRatioToMillibels(DOUBLE Ratio) {
    if (!(Ratio > 1e-5)) {
        return -10000;
    }
    return Round(2000.0 * log10(Ratio));
}

// ------------------------------------------------------------ the base

CFxEnvironment::CFxEnvironment(CFxEngine* Engine)
    : m_pVoices(NULL),
      m_pProcessor(NULL),
      m_Params(kDefaultParams),
      m_ulParamChangeBits(FX_REVERB_CHANGE_DEFAULT),
      m_ulLevel(FX_ENV_LEVEL_NONE),
      m_pEngine(Engine) {}

CFxEnvironment::~CFxEnvironment() {
    while (m_pVoices != NULL) {
        FX_ENV_NODE* next = m_pVoices->Next;
        FxFree(m_pVoices);
        m_pVoices = next;
    }
}

PVOID CFxEnvironment::operator new(size_t Size) noexcept {
    return FxAlloc(Size);
}

VOID CFxEnvironment::operator delete(PVOID Block) {
    if (Block != NULL) {
        FxFree(Block);
    }
}

BOOL CFxEnvironment::Register(CFxVoiceEnvLink* Object) {
    FX_ENV_NODE* node = static_cast<FX_ENV_NODE*>(FxAlloc(sizeof(FX_ENV_NODE)));
    if (node == NULL) {
        DbgPrint("[CFxEnvironment::Register] out of memory\n");
        return FALSE;
    }
    node->Object = Object;
    node->Next = m_pVoices;
    m_pVoices = node;
    return TRUE;
}

VOID CFxEnvironment::Unregister(CFxVoiceEnvLink* Object) {
    for (FX_ENV_NODE** link = &m_pVoices; *link != NULL; link = &(*link)->Next) {
        if ((*link)->Object == Object) {
            FX_ENV_NODE* node = *link;
            *link = node->Next;
            FxFree(node);
            return;
        }
    }
}

BOOL CFxEnvironment::IsRegistered(const CFxVoiceEnvLink* Object) const {
    for (const FX_ENV_NODE* node = m_pVoices; node != NULL; node = node->Next) {
        if (node->Object == Object) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CFxEnvironment::AttachProcessor(CFxReverb* Processor) {
    m_pProcessor = Processor;
    ResetParams();
    return TRUE;
}

VOID CFxEnvironment::ResetParams() {
    m_Params = kDefaultParams;
    m_ulParamChangeBits = FX_REVERB_CHANGE_DEFAULT;
}

VOID CFxEnvironment::PushToProcessor() {
    if (m_pProcessor != NULL && m_ulParamChangeBits != 0) {
        m_pProcessor->SetParams(&m_Params, &m_ulParamChangeBits);
    }
}

// ------------------------------------------------------------ the listener

CFxEaxListener::CFxEaxListener(CFxEngine* Engine, PFX_ENVIRONMENT SavedListener) : CFxEnvironment(Engine) {
    memset(&m_Eax1, 0, sizeof(m_Eax1));
    m_ulHold = 0;
    m_ulEax1Pending = 0;
    memset(&m_I3DL2Preset, 0, sizeof(m_I3DL2Preset));
    memset(&m_I3DL2Properties, 0, sizeof(m_I3DL2Properties));
    m_ulPresetPending = 0;
    m_ulI3DL2Dirty = 0;
    m_pSavedListener = SavedListener;
    m_ulLevel = FX_ENV_LEVEL_I3DL2;
    memset(&m_Eax2, 0, sizeof(m_Eax2));
    memset(&m_SizeBase, 0, sizeof(m_SizeBase));
    m_ulEax2Pending = 0;
    m_ulEax2Accumulated = 0;
}

// EAX 1.0 ---------------------------------------------------------------

VOID CFxEaxListener::SetEax1All(const FX_EAX1_LISTENER* Values) {
    m_Eax1 = *Values;
    m_Eax1.Environment = Clamp<ULONG>(m_Eax1.Environment, 0, FX_ENV_LAST_PRESET);
    m_ulEax1Pending = 0xF;
    if (m_ulHold == 0) {
        ResetParams();
    }
}

VOID CFxEaxListener::SetEax1Environment(ULONG Environment) {
    const ULONG n = Clamp<ULONG>(Environment, 0, FX_ENV_LAST_PRESET);
    m_Eax1.Environment = n;
    m_Eax1.Volume = g_FxEax1Volumes[n];
    m_Eax1.DecayTime = g_FxEax1Presets[n].DecayTime;
    m_Eax1.Damping = g_FxEax1Presets[n].DecayHFRatio;
    m_ulEax1Pending |= 0x1;
}

VOID CFxEaxListener::SetEax1Volume(FLOAT Volume) {
    m_Eax1.Volume = Volume;
    m_ulEax1Pending |= 0x2;
}

VOID CFxEaxListener::SetEax1DecayTime(FLOAT DecayTime) {
    m_Eax1.DecayTime = DecayTime;
    m_ulEax1Pending |= 0x4;
}

VOID CFxEaxListener::SetEax1Damping(FLOAT Damping) {
    m_Eax1.Damping = Damping;
    m_ulEax1Pending |= 0x8;
}

VOID CFxEaxListener::ApplyEax1() {
    if (m_ulEax1Pending & 0x1) {
        const ULONG n = Clamp<ULONG>(m_Eax1.Environment, 0, FX_ENV_LAST_PRESET);
        m_Eax1.Environment = n;
        m_Params = g_FxEax1Presets[n];
        m_ulParamChangeBits |= FX_REVERB_ALL_COLUMNS;
        m_Eax1.Volume = static_cast<FLOAT>(pow(10.0, m_Params.Room / 2000.0));
        m_Eax1.DecayTime = m_Params.DecayTime;
        m_Eax1.Damping = m_Params.DecayHFRatio;
        m_ulEax1Pending |= 0xE;
    }
    if (m_ulEax1Pending & 0x2) {
        m_Eax1.Volume = ClampFloat(m_Eax1.Volume, 0.0f, 1.0f);
        m_Params.Room = FxRatioToMillibels(m_Eax1.Volume);
        m_ulParamChangeBits |= FX_REVERB_COLUMN(0);
    }
    if (m_ulEax1Pending & 0x4) {
        m_Eax1.DecayTime = ClampFloat(m_Eax1.DecayTime, 0.1f, 20.0f);
        m_Params.DecayTime = m_Eax1.DecayTime;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(3);
    }
    if (m_ulEax1Pending & 0x8) {
        m_Eax1.Damping = ClampFloat(m_Eax1.Damping, 0.0f, 2.0f);
        m_Params.DecayHFRatio = m_Eax1.Damping;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(4);
    }
    m_ulEax1Pending = 0;
}

VOID CFxEaxListener::SetEax1ListenerDefaults() {
    m_ulLevel = FX_ENV_LEVEL_EAX1;
    m_Eax1.Environment = 0;
    m_Eax1.Volume = 0.5f;
    m_Eax1.DecayTime = 1.49f;
    m_Eax1.Damping = 0.83f;
    m_ulEax1Pending |= 0x1;
}

VOID CFxEaxListener::CommitEax1() {
    if (m_ulHold == 0 && m_ulEax1Pending != 0) {
        ApplyEax1();
    }
    PushToProcessor();
}

// I3DL2 -----------------------------------------------------------------

VOID CFxEaxListener::SetPreset(const FX_ENVIRONMENT* Record, ULONG Hold) {
    m_I3DL2Preset = *Record;
    m_ulHold = Hold;
    m_ulPresetPending = 1;
    ResetParams();
}

VOID CFxEaxListener::SetProperties(const FX_ENVIRONMENT* Record) {
    m_I3DL2Properties = *Record;
    m_ulI3DL2Dirty = 0x0FFF;
    if (m_ulHold == 0) {
        ResetParams();
    }
}

VOID CFxEaxListener::CancelPending() {
    m_ulPresetPending = 0;
    m_ulI3DL2Dirty = 0;
}

VOID CFxEaxListener::SetLevelI3DL2() {
    m_ulLevel = FX_ENV_LEVEL_I3DL2;
    SetProperties(&g_FxI3DL2Defaults);
}

VOID CFxEaxListener::SetLevelGlobal() {
    m_ulLevel = FX_ENV_LEVEL_GLOBAL;
    SetProperties(&g_FxI3DL2Defaults);
}

VOID CFxEaxListener::SaveListener() {
    if (m_pSavedListener != NULL) {
        *m_pSavedListener = m_I3DL2Properties;
    }
}

VOID CFxEaxListener::ApplyI3DL2Preset() {
    FX_ENVIRONMENT& r = m_I3DL2Preset;
    ClampI3DL2(&r);
    m_Params.Room = r.Room;
    m_Params.RoomHF = r.RoomHF;
    m_Params.RoomRolloffFactor = r.RoomRolloffFactor;
    m_Params.DecayTime = r.DecayTime;
    m_Params.DecayHFRatio = r.DecayHFRatio;
    m_Params.Reflections = r.Reflections;
    m_Params.ReflectionsDelay = r.ReflectionsDelay;
    m_Params.Reverb = r.Reverb;
    m_Params.ReverbDelay = r.ReverbDelay;
    m_Params.EnvironmentSize = SizeFromDensity(r.Density, r.DecayTime);
    m_Params.EnvironmentDiffusion = r.Diffusion * 0.01f;
    m_Params.HFReference = r.HFReference;
    m_ulParamChangeBits |= FX_REVERB_CHANGE_DEFAULT;
    const FLOAT density = m_I3DL2Properties.Density;
    m_I3DL2Properties = r;
    m_I3DL2Properties.Diffusion = m_Params.EnvironmentDiffusion * 100.0f;
    m_I3DL2Properties.Density = density;
    m_ulPresetPending = 0;
    SaveListener();
    PushToProcessor();
}

VOID CFxEaxListener::ApplyI3DL2Properties() {
    FX_ENVIRONMENT r = m_I3DL2Properties;
    ClampI3DL2(&r);
    const ULONG dirty = m_ulI3DL2Dirty;
    FX_ENVIRONMENT& p = m_I3DL2Properties;
    if (dirty & 0x1) {
        p.Room = r.Room;
        m_Params.Room = r.Room;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(0);
    }
    if (dirty & 0x2) {
        p.RoomHF = r.RoomHF;
        m_Params.RoomHF = r.RoomHF;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(1);
    }
    if (dirty & 0x4) {
        p.RoomRolloffFactor = r.RoomRolloffFactor;
        m_Params.RoomRolloffFactor = r.RoomRolloffFactor;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(2);
    }
    if (dirty & 0x8) {
        p.DecayTime = r.DecayTime;
        m_Params.DecayTime = r.DecayTime;
        m_Params.EnvironmentSize = SizeFromDensity(p.Density, r.DecayTime);
        m_ulParamChangeBits |= FX_REVERB_COLUMN(3) | FX_REVERB_COLUMN(10);
    }
    if (dirty & 0x10) {
        p.DecayHFRatio = r.DecayHFRatio;
        m_Params.DecayHFRatio = r.DecayHFRatio;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(4);
    }
    if (dirty & 0x20) {
        p.Reflections = r.Reflections;
        m_Params.Reflections = r.Reflections;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(6);
    }
    if (dirty & 0x40) {
        p.ReflectionsDelay = r.ReflectionsDelay;
        m_Params.ReflectionsDelay = r.ReflectionsDelay;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(7);
    }
    if (dirty & 0x80) {
        p.Reverb = r.Reverb;
        m_Params.Reverb = r.Reverb;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(8);
    }
    if (dirty & 0x100) {
        p.ReverbDelay = r.ReverbDelay;
        m_Params.ReverbDelay = r.ReverbDelay;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(9);
    }
    if (dirty & 0x200) {
        p.Diffusion = r.Diffusion;
        m_Params.EnvironmentDiffusion = r.Diffusion * 0.01f;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(11);
    }
    if (dirty & 0x400) {
        p.Density = r.Density;
        m_Params.EnvironmentSize = SizeFromDensity(r.Density, m_Params.DecayTime);
        m_ulParamChangeBits |= FX_REVERB_COLUMN(10);
    }
    if (dirty & 0x800) {
        p.HFReference = r.HFReference;
        m_Params.HFReference = r.HFReference;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(13);
    }
    m_ulI3DL2Dirty = 0;
    PushToProcessor();
}

VOID CFxEaxListener::ReadBack() {
    FX_ENVIRONMENT& p = m_I3DL2Properties;
    p.Room = m_Params.Room;
    p.RoomHF = m_Params.RoomHF;
    p.RoomRolloffFactor = m_Params.RoomRolloffFactor;
    p.DecayTime = m_Params.DecayTime;
    p.DecayHFRatio = m_Params.DecayHFRatio;
    p.Reflections = m_Params.Reflections;
    p.ReflectionsDelay = m_Params.ReflectionsDelay;
    p.Reverb = m_Params.Reverb;
    p.ReverbDelay = m_Params.ReverbDelay;
    p.Diffusion = m_Params.EnvironmentDiffusion * 100.0f;
    p.HFReference = m_Params.HFReference;
    SaveListener();
}

// EAX 2.0 ---------------------------------------------------------------

VOID CFxEaxListener::RefreshSizeBase() {
    m_SizeBase.DecayTime = m_Eax2.DecayTime;
    m_SizeBase.Reflections = m_Eax2.Reflections;
    m_SizeBase.ReflectionsDelay = m_Eax2.ReflectionsDelay;
    m_SizeBase.Reverb = m_Eax2.Reverb;
    m_SizeBase.ReverbDelay = m_Eax2.ReverbDelay;
    m_SizeBase.Size = m_Eax2.EnvironmentSize;
}

VOID CFxEaxListener::SetAll(const FX_EAX2_LISTENER* Values) {
    m_Eax2 = *Values;
    m_Eax2.Environment = Clamp<ULONG>(m_Eax2.Environment, 0, FX_ENV_LAST_PRESET);
    m_ulEax2Pending |= FX_EAX2_ALL;
    RefreshSizeBase();
    if (m_ulHold == 0) {
        ResetParams();
    }
}

VOID CFxEaxListener::SetRoom(LONG Value) {
    m_Eax2.Room = Value;
    m_ulEax2Pending |= FX_EAX2_ROOM;
}

VOID CFxEaxListener::SetRoomHF(LONG Value) {
    m_Eax2.RoomHF = Value;
    m_ulEax2Pending |= FX_EAX2_ROOM_HF;
}

VOID CFxEaxListener::SetRoomRolloffFactor(FLOAT Value) {
    m_Eax2.RoomRolloffFactor = Value;
    m_ulEax2Pending |= FX_EAX2_ROLLOFF;
}

VOID CFxEaxListener::SetDecayTime(FLOAT Value) {
    m_Eax2.DecayTime = Value;
    m_ulEax2Pending |= FX_EAX2_DECAY_TIME;
    RefreshSizeBase();
}

VOID CFxEaxListener::SetDecayHFRatio(FLOAT Value) {
    m_Eax2.DecayHFRatio = Value;
    m_ulEax2Pending |= FX_EAX2_DECAY_HF_RATIO;
}

VOID CFxEaxListener::SetReflections(LONG Value) {
    m_Eax2.Reflections = Value;
    m_ulEax2Pending |= FX_EAX2_REFLECTIONS;
    RefreshSizeBase();
}

VOID CFxEaxListener::SetReflectionsDelay(FLOAT Value) {
    m_Eax2.ReflectionsDelay = Value;
    m_ulEax2Pending |= FX_EAX2_REFLECTIONS_DELAY;
    RefreshSizeBase();
}

VOID CFxEaxListener::SetReverb(LONG Value) {
    m_Eax2.Reverb = Value;
    m_ulEax2Pending |= FX_EAX2_REVERB;
    RefreshSizeBase();
}

VOID CFxEaxListener::SetReverbDelay(FLOAT Value) {
    m_Eax2.ReverbDelay = Value;
    m_ulEax2Pending |= FX_EAX2_REVERB_DELAY;
    RefreshSizeBase();
}

VOID CFxEaxListener::SetEnvironment(ULONG Environment) {
    const ULONG n = Clamp<ULONG>(Environment, 0, FX_ENV_LAST_PRESET);
    const FX_REVERB_PARAMS& row = g_FxEax2Presets[n];
    m_Eax2.Room = row.Room;
    m_Eax2.RoomHF = row.RoomHF;
    m_Eax2.RoomRolloffFactor = row.RoomRolloffFactor;
    m_Eax2.DecayTime = row.DecayTime;
    m_Eax2.DecayHFRatio = row.DecayHFRatio;
    m_Eax2.Reflections = row.Reflections;
    m_Eax2.ReflectionsDelay = row.ReflectionsDelay;
    m_Eax2.Reverb = row.Reverb;
    m_Eax2.ReverbDelay = row.ReverbDelay;
    m_Eax2.Environment = n;
    m_Eax2.EnvironmentSize = row.EnvironmentSize;
    m_Eax2.EnvironmentDiffusion = row.EnvironmentDiffusion;
    m_Eax2.AirAbsorptionHF = row.AirAbsorptionHF;
    m_Eax2.Flags = row.Flags;
    m_ulEax2Pending |= FX_EAX2_ENVIRONMENT;
    RefreshSizeBase();
}

VOID CFxEaxListener::SetEnvironmentSize(FLOAT Size) {
    if (!std::isfinite(Size)) {
        Size = 7.5f;
    }
    Size = ClampFloat(Size, 1.0f, 100.0f);
    m_Eax2.EnvironmentSize = Size;
    const ULONG flags = m_Eax2.Flags;
    if ((flags & 0x1F) != 0 && m_SizeBase.Size > 0.0f) {
        const DOUBLE ratio = static_cast<DOUBLE>(Size) / m_SizeBase.Size;
        const LONG delta = Round(2000.0 * log10(m_SizeBase.Size / static_cast<DOUBLE>(Size)));
        if (flags & FX_EAX2_FLAG_DECAY_SCALES) {
            m_Eax2.DecayTime = ClampFloat(static_cast<FLOAT>(ratio * m_SizeBase.DecayTime), 0.1f, 20.0f);
            m_ulEax2Pending |= FX_EAX2_DECAY_TIME;
        }
        if (flags & FX_EAX2_FLAG_REFLECTIONS_SCALE) {
            m_Eax2.Reflections = Clamp<LONG>(m_SizeBase.Reflections + delta, -10000, 1000);
            m_ulEax2Pending |= FX_EAX2_REFLECTIONS;
        }
        if (flags & FX_EAX2_FLAG_REFLECTIONS_DELAY_SCALES) {
            m_Eax2.ReflectionsDelay = ClampFloat(static_cast<FLOAT>(ratio * m_SizeBase.ReflectionsDelay), 0.0f, 0.3f);
            m_ulEax2Pending |= FX_EAX2_REFLECTIONS_DELAY;
        }
        if (flags & FX_EAX2_FLAG_REVERB_SCALES) {
            m_Eax2.Reverb = Clamp<LONG>(m_SizeBase.Reverb + delta, -10000, 2000);
            m_ulEax2Pending |= FX_EAX2_REVERB;
        }
        if (flags & FX_EAX2_FLAG_REVERB_DELAY_SCALES) {
            m_Eax2.ReverbDelay = ClampFloat(static_cast<FLOAT>(ratio * m_SizeBase.ReverbDelay), 0.0f, 0.1f);
            m_ulEax2Pending |= FX_EAX2_REVERB_DELAY;
        }
    }
    m_ulEax2Pending |= FX_EAX2_SIZE;
}

VOID CFxEaxListener::SetEnvironmentDiffusion(FLOAT Value) {
    m_Eax2.EnvironmentDiffusion = Value;
    m_ulEax2Pending |= FX_EAX2_DIFFUSION;
}

VOID CFxEaxListener::SetAirAbsorptionHF(FLOAT Value) {
    m_Eax2.AirAbsorptionHF = Value;
    m_ulEax2Pending |= FX_EAX2_AIR_ABSORPTION;
}

VOID CFxEaxListener::SetFlags(ULONG Value) {
    m_Eax2.Flags = Value;
    m_ulEax2Pending |= FX_EAX2_FLAGS;
}

VOID CFxEaxListener::CommitPending() {
    m_ulEax2Accumulated |= m_ulEax2Pending;
    m_ulEax2Pending = 0;
}

VOID CFxEaxListener::ApplyEax2() {
    const ULONG bits = m_ulEax2Accumulated;
    FX_EAX2_LISTENER& e = m_Eax2;
    if (bits & FX_EAX2_ENVIRONMENT) {
        e.Environment = Clamp<ULONG>(e.Environment, 0, FX_ENV_LAST_PRESET);
        m_Params = g_FxEax2Presets[e.Environment];
        m_ulParamChangeBits |= FX_REVERB_ALL_COLUMNS;
    }
    if (bits & FX_EAX2_ROOM) {
        e.Room = Clamp<LONG>(e.Room, -10000, 0);
        m_Params.Room = e.Room;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(0);
    }
    if (bits & FX_EAX2_ROOM_HF) {
        e.RoomHF = Clamp<LONG>(e.RoomHF, -10000, 0);
        m_Params.RoomHF = e.RoomHF;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(1);
    }
    if (bits & FX_EAX2_ROLLOFF) {
        e.RoomRolloffFactor = ClampFloat(e.RoomRolloffFactor, 0.0f, 10.0f);
        m_Params.RoomRolloffFactor = e.RoomRolloffFactor;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(2);
    }
    if (bits & FX_EAX2_DECAY_TIME) {
        e.DecayTime = ClampFloat(e.DecayTime, 0.1f, 20.0f);
        m_Params.DecayTime = e.DecayTime;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(3);
    }
    if (bits & FX_EAX2_DECAY_HF_RATIO) {
        e.DecayHFRatio = ClampFloat(e.DecayHFRatio, 0.1f, 2.0f);
        m_Params.DecayHFRatio = e.DecayHFRatio;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(4);
    }
    if (bits & FX_EAX2_REFLECTIONS) {
        e.Reflections = Clamp<LONG>(e.Reflections, -10000, 1000);
        m_Params.Reflections = e.Reflections;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(6);
    }
    if (bits & FX_EAX2_REFLECTIONS_DELAY) {
        e.ReflectionsDelay = ClampFloat(e.ReflectionsDelay, 0.0f, 0.3f);
        m_Params.ReflectionsDelay = e.ReflectionsDelay;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(7);
    }
    if (bits & FX_EAX2_REVERB) {
        e.Reverb = Clamp<LONG>(e.Reverb, -10000, 2000);
        m_Params.Reverb = e.Reverb;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(8);
    }
    if (bits & FX_EAX2_REVERB_DELAY) {
        e.ReverbDelay = ClampFloat(e.ReverbDelay, 0.0f, 0.1f);
        m_Params.ReverbDelay = e.ReverbDelay;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(9);
    }
    if (bits & FX_EAX2_SIZE) {
        e.EnvironmentSize = ClampFloat(e.EnvironmentSize, 1.0f, 100.0f);
        m_Params.EnvironmentSize = e.EnvironmentSize;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(10);
    }
    if (bits & FX_EAX2_DIFFUSION) {
        e.EnvironmentDiffusion = ClampFloat(e.EnvironmentDiffusion, 0.0f, 1.0f);
        m_Params.EnvironmentDiffusion = e.EnvironmentDiffusion;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(11);
    }
    if (bits & FX_EAX2_AIR_ABSORPTION) {
        e.AirAbsorptionHF = ClampFloat(e.AirAbsorptionHF, -100.0f, 0.0f);
        m_Params.AirAbsorptionHF = e.AirAbsorptionHF;
        m_ulParamChangeBits |= FX_REVERB_COLUMN(12) | FX_REVERB_COLUMN(5);
    }
    if (bits & FX_EAX2_FLAGS) {
        m_ulParamChangeBits |= FX_REVERB_COLUMN(16) | FX_REVERB_COLUMN(5);
    }
    if (bits & (FX_EAX2_AIR_ABSORPTION | FX_EAX2_FLAGS)) {
        m_Params.DecayHFLimit = (e.Flags & FX_EAX2_FLAG_DECAY_HF_LIMIT)
                                    ? static_cast<FLOAT>(20.0 * pow(10.0, e.AirAbsorptionHF / 10.0))
                                    : 20.0f;
    }
    m_ulEax2Accumulated = 0;
    ReadBack();
    m_Eax1.Volume = static_cast<FLOAT>(pow(10.0, m_Params.Room / 2000.0));
    m_Eax1.DecayTime = m_Params.DecayTime;
    m_Eax1.Damping = m_Params.DecayHFRatio;
}

VOID CFxEaxListener::SetEax2ListenerDefaults() {
    m_ulLevel = FX_ENV_LEVEL_EAX2;
    m_Eax2.Room = -1000;
    m_Eax2.RoomHF = -100;
    m_Eax2.RoomRolloffFactor = 0.0f;
    m_Eax2.DecayTime = 1.49f;
    m_Eax2.DecayHFRatio = 0.83f;
    m_Eax2.Reflections = -2602;
    m_Eax2.ReflectionsDelay = 0.007f;
    m_Eax2.Reverb = 200;
    m_Eax2.ReverbDelay = 0.011f;
    m_Eax2.Environment = 0;
    m_Eax2.EnvironmentSize = 7.5f;
    m_Eax2.EnvironmentDiffusion = 1.0f;
    m_Eax2.AirAbsorptionHF = -5.0f;
    m_Eax2.Flags = 0x3F;
    RefreshSizeBase();
    m_ulEax2Accumulated |= m_ulEax2Pending | FX_EAX2_ENVIRONMENT;
    m_ulEax2Pending = 0;
}

VOID CFxEaxListener::Commit() {
    if (m_ulHold == 0 && m_ulEax2Accumulated != 0) {
        ApplyEax2();
    }
    if (m_ulPresetPending) {
        ApplyI3DL2Preset();
    }
    if (m_ulHold == 0 && m_ulI3DL2Dirty != 0) {
        ApplyI3DL2Properties();
    }
    if (m_ulHold == 0 && m_ulEax1Pending != 0) {
        ApplyEax1();
    }
    PushToProcessor();
}
