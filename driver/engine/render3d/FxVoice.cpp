// The engine voice: creation, control, resources and the 3D update. Its
// block rendering is FxVoiceRender.cpp.
#include "FxVoice.h"
#include "FxVoiceFifo.h"

#include <cmath>
#include <cstring>

#include "FxStubs.h"

using namespace fxvoice;

namespace {

// Mix rates a voice renders at.
ULONG VoiceMixRate(ULONG Frequency, ULONG RateClass, BOOL Is3D, BOOL SendWanted) {
    if (Frequency < 11026) {
        return 11025;
    }
    if (Frequency < 22051) {
        return 22050;
    }
    if (Frequency < 44101 || Is3D || SendWanted) {
        return 44100;
    }
    if (Frequency < 48001 || RateClass < 5) {
        return 48000;
    }
    if (Frequency < 96001 || RateClass < 6) {
        return 96000;
    }
    return 192000;
}

ULONG BlockForRate(ULONG Rate) {
    return Rate > 44100 ? Rate * 256 / 48000 : Rate * 128 / 44100;
}

}  // namespace

ULONG FxVoiceLargestPull(ULONG SourceRate, ULONG DeviceRate) {
    // Any voice may mix at 44.1 kHz (3D voices and voices with an effect
    // send do), where a block is at most 128 frames.
    ULONGLONG frames = (ULONGLONG(BlockForRate(44100)) * SourceRate + 44099) / 44100;
    if (SourceRate > 44100) {
        // The 48 kHz family takes half its nominal block per period, the
        // whole of it while the device runs at 44.1 kHz.
        const ULONG block = DeviceRate == 0 || DeviceRate == 44100 ? BlockForRate(48000) : BlockForRate(48000) / 2;
        const ULONGLONG high = (ULONGLONG(block) * SourceRate + 47999) / 48000;
        frames = high > frames ? high : frames;
    }
    return ULONG(frames) + kInterpolationFrames;
}

BOOL FxVoiceIsDirectLayout(const WAVEFORMATEX* Format) {
    const ULONG mask = Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && Format->cbSize >= 22
                           ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(Format)->dwChannelMask
                           : 0;
    switch (Format->nChannels) {
    case 1:
    case 6:
    case 7:
    case 8:
        return TRUE;
    case 2:
        return Format->wFormatTag == WAVE_FORMAT_PCM || mask == 0 || mask == 3;
    case 4:
        return Format->wFormatTag == WAVE_FORMAT_PCM || mask == 0 || mask == 0x603 || mask == 0x33;
    default:
        return FALSE;
    }
}

// ---------------------------------------------------------------- creation

HRESULT FxCheckVoiceFormat(ULONG Mode, const WAVEFORMATEX* Format, ULONG Is3D) {
    const ULONG bits = Format->wBitsPerSample;
    const ULONG channels = Format->nChannels;
    BOOL accepted;
    switch (Mode) {
    case FX_VOICE_MODE_3D:
        accepted = (bits == 8 || bits == 16 || bits == 24 || bits == 32) && (!Is3D || (channels <= 2 && bits <= 16));
        break;
    case FX_VOICE_MODE_MULTICHANNEL:
        accepted = (bits == 16 || bits == 24 || bits == 32) && (channels == 6 || channels == 8);
        break;
    case FX_VOICE_MODE_STEREO:
        accepted = (bits == 8 || bits == 16 || bits == 24 || bits == 32) && channels <= 2;
        break;
    default:
        accepted = FALSE;
        break;
    }
    // A voice has eight gains and renders at most eight planes; 8-bit
    // samples have no kernel for the direct multichannel layouts.
    if (channels == 0 || channels > 8) {
        accepted = FALSE;
    }
    if (bits == 8 && channels > 2 && FxVoiceIsDirectLayout(Format)) {
        accepted = FALSE;
    }
    if (!accepted) {
        DbgPrint("[FxCheckVoiceFormat] refused %lu-bit %lu-channel format (mode %lu)\n", bits, channels, Mode);
        return FXERR_RENDERER_REFUSED;
    }
    return 0;
}

HRESULT FxInitNewVoice(CFxVoice* Voice, ULONG Mode, PUNKNOWN* Out, IRenderPullSource* Source, PWAVEFORMATEX Format,
                       ULONG Is3D, ULONG DeferFlag) {
    Voice->NonDelegatingAddRef();
    const HRESULT status = Voice->Init(Out, Source, Format, Is3D, DeferFlag, Mode);
    // On success Init's out pointer carries its own reference; on failure the
    // creation reference was the last one.
    Voice->NonDelegatingRelease();
    return status;
}

HRESULT FxCreateVoice(CFxVoiceHost* Host, ULONG Mode, PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                      ULONG Is3D, ULONG DeferFlag) {
    *Voice = NULL;
    const HRESULT status = FxCheckVoiceFormat(Mode, Format, Is3D);
    if (status != 0) {
        return status;
    }
    CFxVoice* voice = new CFxVoice(Host);
    if (voice == NULL) {
        return E_OUTOFMEMORY;
    }
    return FxInitNewVoice(voice, Mode, Voice, Source, Format, Is3D, DeferFlag);
}

CFxVoice::CFxVoice(CFxVoiceHost* Host)
    : m_pHost(Host),
      m_pFifo(NULL),
      m_FifoBytes(0),
      m_FifoFrames(0),
      m_Is3D(0),
      m_PlayState(FX_VOICE_CREATED),
      m_SendWanted(0),
      m_DirectLayout(1),
      m_BlockFrames(0),
      m_NominalBlock(0),
      m_Phase(0),
      m_Step(0x10000),
      m_Frequency(0),
      m_Pitch(0x10000),
      m_StepDirty(1),
      m_SpeakerCode(0),
      m_VolumeDirty(1),
      m_pSource(NULL),
      m_pSendObject(NULL),
      m_pSendVoice(NULL),
      m_DeferFlag(0),
      m_HasSink(0),
      m_MultichannelMode(0),
      m_StereoMode(0),
      m_ResourcesHeld(0),
      m_Status(FX_VOICE_STATUS_IDLE),
      m_StealRank(0),
      m_ListenerId(0),
      m_pListener(NULL),
      m_pSink(NULL),
      m_pSinkPanner(NULL),
      m_pSinkChannels(NULL),
      m_ResourceSlots(0),
      m_pSendMixBuffer(NULL),
      m_SourceNode(this),
      m_bListed(FALSE) {
    m_Ds3d.Mode = 0;
    m_Ds3d.Azimuth = 0;
    m_Ds3d.Elevation = 0;
    m_Ds3d.Pitch = 0x10000;
    m_Ds3d.FrontFactor = 0x10000;
    m_Ds3d.RearFactor = 0;
    m_Ds3d.DirectGain = 65535;
    m_ListenerBound = FALSE;
    memset(&m_SourceFormat, 0, sizeof(m_SourceFormat));
    memset(&m_RenderFormat, 0, sizeof(m_RenderFormat));
    for (ULONG c = 0; c < 8; ++c) {
        m_Gains[c] = 65535;
    }
    static const LONG defaultMap[6] = {0, 1, 4, 5, 2, 3};
    memcpy(m_ChannelMap, defaultMap, sizeof(m_ChannelMap));
}

// Out of the list and its resources given back in one hold of the engine's
// lock, before destruction begins: no rebuild or steal reaches the voice
// in between or after.
VOID CFxVoice::FinalRelease() {
    m_pHost->LockEngine();
    if (m_bListed) {
        m_pHost->RemoveVoice(this);
        m_bListed = FALSE;
    }
    Close();
    ReleaseSendVoice();
    DropSendObject();
    m_pHost->UnlockEngine();
}

CFxVoice::~CFxVoice() {
    if (m_bListed) {
        m_pHost->RemoveVoice(this);
        m_bListed = FALSE;
    }
    Close();
    ReleaseSendVoice();
    DropSendObject();
    if (m_pSendMixBuffer != NULL) {
        FxFree(m_pSendMixBuffer);
    }
    if (m_pFifo != NULL) {
        FxFree(m_pFifo);
    }
}

HRESULT CFxVoice::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxAudioSink) ||
        IsEqualGUIDAligned(InterfaceId, IID_IFxVoice)) {
        *Interface = static_cast<IFxVoice*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IFxVoiceFormat)) {
        *Interface = static_cast<IFxVoiceFormat*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IFxVoiceProperties) && m_Is3D) {
        *Interface = static_cast<IFxVoiceProperties*>(&m_Props);
    } else {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return 0;
}

HRESULT CFxVoice::Init(PUNKNOWN* Out, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG Is3D, ULONG DeferFlag,
                       ULONG Mode) {
    *Out = NULL;
    m_pSource = Source;
    m_Is3D = Is3D ? 1 : 0;
    m_Props.Bind(this, m_pHost->Engine());
    m_DeferFlag = DeferFlag;
    m_MultichannelMode = Mode == FX_VOICE_MODE_MULTICHANNEL;
    m_StereoMode = Mode == FX_VOICE_MODE_STEREO;
    memset(&m_SourceFormat, 0, sizeof(m_SourceFormat));
    if (Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && Format->cbSize >= 22) {
        memcpy(&m_SourceFormat, Format, sizeof(WAVEFORMATEXTENSIBLE));
    } else {
        memcpy(&m_SourceFormat, Format, sizeof(WAVEFORMATEX));
    }
    m_Frequency = Format->nSamplesPerSec;
    m_pSink = NULL;
    m_pSinkPanner = NULL;
    m_pSinkChannels = NULL;
    m_ResourceSlots = 0;
    m_SourceNode.AddRef();

    // A send object of the environment's kind; a failure here only means
    // the voice starts without one.
    const ULONG level = m_pHost->EnvironmentLevel(FX_ENV_EAX1);
    ULONG kind = 0;
    if (m_Is3D && (level == FX_ENV_EAX2 || level == FX_ENV_I3DL2 || level == FX_ENV_EAX1)) {
        kind = level;
    } else if (!m_Is3D && level == FX_ENV_GLOBAL) {
        kind = FX_ENV_I3DL2;
    }
    if (kind != 0) {
        m_pHost->CreateSendObject(this, kind, &m_pSendObject);
    }

    m_Status = FX_VOICE_STATUS_IDLE;
    m_StealRank = m_ListenerId = m_HasSink = m_ResourcesHeld = 0;
    m_PlayState = FX_VOICE_CREATED;
    for (ULONG c = 0; c < 8; ++c) {
        m_Gains[c] = 65535;
    }
    m_VolumeDirty = 1;

    // Listed and attached in one hold of the engine's lock: a rebuild in
    // between would attach the voice a second time.
    m_pHost->LockEngine();
    m_pHost->AddVoice(this);
    m_bListed = TRUE;
    const HRESULT status = m_pHost->AcquireVoiceSlot(this, 0);
    m_pHost->UnlockEngine();
    if (status != 0) {
        return status;
    }
    NonDelegatingAddRef();
    *Out = static_cast<IFxVoice*>(this);
    return m_pSource != NULL ? HRESULT(m_pSource->SetConsumer(this)) : 0;
}

// ---------------------------------------------------------------- control

NTSTATUS CFxVoice::Start() {
    m_pHost->LockEngine();
    const NTSTATUS status = Play();
    m_pHost->UnlockEngine();
    return status;
}

NTSTATUS CFxVoice::Play() {
    if (m_PlayState == FX_VOICE_PLAYING) {
        return 0;
    }
    if (m_pSink == NULL) {
        const HRESULT status = m_pHost->AcquireVoiceSlot(this, 1);
        if (status != 0 || m_pSink == NULL) {
            if (!m_Is3D) {
                return E_FAIL;
            }
            m_Status = FX_VOICE_STATUS_NO_RESOURCES;
            return status != 0 ? status : E_FAIL;
        }
    }
    m_FifoFrames = 0;
    ApplyToPanner();
    InterlockedIncrement(m_pHost->UpdateCounter());
    m_pSink->Start();
    if (m_pSendVoice != NULL) {
        m_pSendVoice->Start();
    }
    InterlockedDecrement(m_pHost->UpdateCounter());
    m_Status = FX_VOICE_STATUS_RUNNING;
    m_PlayState = FX_VOICE_PLAYING;
    return 0;
}

NTSTATUS CFxVoice::Stop(ULONG Flags) {
    UNREFERENCED_PARAMETER(Flags);
    m_pHost->LockEngine();
    if (m_PlayState == FX_VOICE_PLAYING) {
        InterlockedIncrement(m_pHost->UpdateCounter());
        if (m_pSink != NULL) {
            m_pSink->Stop(0);
        }
        if (m_pSendVoice != NULL) {
            m_pSendVoice->Stop();
        }
        InterlockedDecrement(m_pHost->UpdateCounter());
        m_Status = FX_VOICE_STATUS_IDLE;
        m_PlayState = FX_VOICE_STOPPED;
    }
    m_pHost->UnlockEngine();
    return 0;
}

NTSTATUS CFxVoice::Write() {
    if (m_pSink != NULL) {
        m_pSink->Write();
    }
    return 0;
}

// The setters change what the tick reads (gains, step, the panner's values):
// each runs under the engine's lock.
NTSTATUS CFxVoice::SetFrequency(ULONG Frequency) {
    m_pHost->LockEngine();
    const NTSTATUS status = ChangeFrequency(Frequency);
    m_pHost->UnlockEngine();
    return status;
}

NTSTATUS CFxVoice::ChangeFrequency(ULONG Frequency) {
    if (Frequency == m_Frequency) {
        return 0;
    }
    m_Frequency = Frequency;
    m_StepDirty = 1;
    if (m_PlayState == FX_VOICE_PLAYING) {
        ApplyToPanner();
    }
    return 0;
}

NTSTATUS CFxVoice::SetValuePair(const ULONG* Pair) {
    m_pHost->LockEngine();
    const NTSTATUS status = ChangeValuePair(Pair);
    m_pHost->UnlockEngine();
    return status;
}

NTSTATUS CFxVoice::ChangeValuePair(const ULONG* Pair) {
    m_Gains[0] = Pair[0] != 0 ? Pair[0] : 1;
    m_Gains[1] = Pair[1] != 0 ? Pair[1] : 1;
    m_VolumeDirty = 1;
    if (!m_Is3D && m_pSink != NULL) {
        if (m_pSendObject != NULL && m_pHost->SendVolumeFlag()) {
            m_pSendObject->SetPair(m_Gains[0] >> 1, m_Gains[1] >> 1);
        }
        return m_pSink->SetValuePair(m_Gains);
    }
    if (m_PlayState == FX_VOICE_PLAYING) {
        ApplyToPanner();
    }
    return 0;
}

NTSTATUS CFxVoice::GetQueued(PULONG Bytes) {
    if (m_Status == FX_VOICE_STATUS_ENGINE_STOPPED) {
        *Bytes = m_FifoBytes;
        return E_NOTIMPL;
    }
    ULONG position = 0;
    if (m_pSink != NULL) {
        m_pSink->GetQueued(&position);
    }
    const ULONGLONG frames = ULONGLONG(m_Frequency) * position / 44100;
    *Bytes = ULONG((SourceBits() / 8) * SourceChannels() * frames);
    return 0;
}

NTSTATUS CFxVoice::SetWritePosition(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnNotImpl();
}

NTSTATUS CFxVoice::Hold() {
    return FxReturnNotImpl();
}

NTSTATUS CFxVoice::EndHold(IFxAudioSink* Other) {
    UNREFERENCED_PARAMETER(Other);
    return FxReturnNotImpl();
}

BOOL CFxVoice::HasRoom(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return m_pSink != NULL;
}

NTSTATUS CFxVoice::SetChannelVolume(LONG Channel, ULONG Gain) {
    m_pHost->LockEngine();
    const NTSTATUS status = ChangeChannelVolume(Channel, Gain);
    m_pHost->UnlockEngine();
    return status;
}

NTSTATUS CFxVoice::ChangeChannelVolume(LONG Channel, ULONG Gain) {
    if (Gain == 0) {
        Gain = 1;
    }
    if (Channel >= 8) {
        return E_INVALIDARG;
    }
    if (Channel >= 0) {
        m_Gains[Channel] = Gain;
    } else {
        for (ULONG c = 0; c < SourceChannels(); ++c) {
            m_Gains[c] = Gain;
        }
    }
    m_VolumeDirty = 1;
    if (!m_Is3D) {
        if (m_pSendObject != NULL) {
            m_pSendObject->SetPair(m_Gains[0] >> 1, m_Gains[1] >> 1);
        }
        if (m_pSinkChannels != NULL) {
            if (SourceChannels() == 7 && Channel >= 4) {
                if (Channel == 6) {
                    m_pSinkChannels->SetChannelVolume(4, Gain);
                    return m_pSinkChannels->SetChannelVolume(5, Gain);
                }
                return m_pSinkChannels->SetChannelVolume(Channel + 2, Gain);
            }
            return m_pSinkChannels->SetChannelVolume(Channel, Gain);
        }
    }
    if (m_PlayState == FX_VOICE_PLAYING) {
        ApplyToPanner();
    }
    return 0;
}

HRESULT CFxVoice::SetFormat(PWAVEFORMATEX Format) {
    if (m_PlayState == FX_VOICE_PLAYING) {
        return FXERR_VOICE_PLAYING;
    }
    if (Format->wBitsPerSample == 8 && Format->nChannels > 2 && FxVoiceIsDirectLayout(Format)) {
        return FXERR_RENDERER_REFUSED;
    }
    if (Format->nChannels == 0 || Format->nChannels > 8) {
        return FXERR_RENDERER_REFUSED;
    }
    m_pHost->LockEngine();
    Close();
    // The header, and the channel mask only from a format that carries one.
    memcpy(&m_SourceFormat, Format, sizeof(WAVEFORMATEX));
    if (Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && Format->cbSize >= 22) {
        const WAVEFORMATEXTENSIBLE* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(Format);
        m_SourceFormat.Samples = ext->Samples;
        m_SourceFormat.dwChannelMask = ext->dwChannelMask;
    } else {
        m_SourceFormat.Samples.wReserved = 0;
        m_SourceFormat.dwChannelMask = 0;
    }
    m_Frequency = Format->nSamplesPerSec;
    m_pHost->AcquireVoiceSlot(this, 0);
    m_pHost->UnlockEngine();
    return 0;
}

// ---------------------------------------------------------------- resources

HRESULT CFxVoice::Prepare(ULONG Force) {
    m_SendWanted = 0;
    if (m_pHost->HasReverbProcessor()) {
        const ULONG level = m_pHost->EnvironmentLevel(0);
        if (level == FX_ENV_EAX1 || level == FX_ENV_I3DL2 || level == FX_ENV_EAX2) {
            m_SendWanted = m_Is3D;
        } else if (level == FX_ENV_GLOBAL) {
            m_SendWanted = !m_Is3D;
        }
    }
    if (m_StereoMode) {
        m_SendWanted = 0;
    }
    if (!m_Is3D && SourceChannels() == 2 && m_Frequency > 48000 && m_pHost->VoiceParams()->HighRatePath) {
        m_SendWanted = 0;
    }
    m_SpeakerCode = m_pHost->SpeakerCode();

    const HRESULT status = AcquireResources(Force);
    if (status != 0) {
        return status;
    }
    if (m_pSinkChannels == NULL) {
        SetValuePair(m_Gains);
    } else {
        for (ULONG c = 0; c < SourceChannels(); ++c) {
            SetChannelVolume(LONG(c), m_Gains[c]);
        }
    }
    if (m_PlayState == FX_VOICE_PLAYING) {
        m_PlayState = FX_VOICE_STOPPED;
        Start();
    }
    return 0;
}

HRESULT CFxVoice::AcquireResources(ULONG Force) {
    m_Phase = 0;
    m_Pitch = 0x10000;
    m_StepDirty = 1;
    if (m_PlayState != FX_VOICE_PLAYING && !Force) {
        if (m_Is3D && (m_DeferFlag || m_pHost->VoiceManagerMode() != 0)) {
            return 0;
        }
        if (m_pHost->EngineFlags() & 0x100) {
            return 0;
        }
    }
    CFxParams* params = m_pHost->VoiceParams();
    m_RenderFormat = m_SourceFormat;
    const ULONG mixRate = VoiceMixRate(m_Frequency, params->RateCode, m_Is3D, m_SendWanted);
    m_RenderFormat.Format.nSamplesPerSec = mixRate;

    const ULONG channels = SourceChannels();
    if (channels == 7) {
        m_RenderFormat.Format.nChannels = 8;
    }
    m_DirectLayout = FxVoiceIsDirectLayout(&m_SourceFormat.Format);
    if (!m_DirectLayout) {
        m_RenderFormat.Format.nChannels = 6;
        BuildChannelMap();
    }
    if (m_SendWanted && !AllocSendMixBuffer()) {
        m_SendWanted = 0;
    }

    // The FIFO comes before the mixer registration, so a registered voice
    // always has one that fits its format.
    const ULONG maxRate = m_pHost->MaxSampleRate();
    m_NominalBlock = BlockForRate(mixRate);
    const ULONG bound = BlockForRate(maxRate);
    const ULONG fifoFrames = (10 * m_NominalBlock < bound ? 10 * m_NominalBlock : bound) + 16;
    const ULONG fifoBytes = FifoFrameBytes(channels, SourceBits()) * fifoFrames;
    if (m_pFifo == NULL || fifoBytes != m_FifoBytes) {
        PUCHAR fifo = static_cast<PUCHAR>(FxAlloc(fifoBytes));
        if (fifo == NULL) {
            DbgPrint("[CFxVoice::AcquireResources] no memory for a %lu-byte FIFO\n", fifoBytes);
            return E_OUTOFMEMORY;
        }
        if (m_pFifo != NULL) {
            FxFree(m_pFifo);
        }
        m_pFifo = fifo;
        m_FifoBytes = fifoBytes;
    }
    m_FifoFrames = 0;

    ULONG granted = 0;
    HRESULT status = m_pHost->PlaceVoice(this, &m_SourceNode, &m_RenderFormat.Format, m_Is3D, &granted,
                                         m_MultichannelMode, m_StereoMode);
    if (status != 0) {
        return status;
    }
    m_ResourceSlots = granted;
    m_pHost->UpdateSlotUse(this, granted, TRUE);
    return SetUpSend();
}

HRESULT CFxVoice::SetUpSend() {
    if (!m_SendWanted) {
        return 0;
    }
    if (m_pSendObject == NULL) {
        const ULONG level = m_pHost->EnvironmentLevel(0);
        const ULONG kind = level == FX_ENV_EAX1 ? FX_ENV_EAX1 : level == FX_ENV_EAX2 ? FX_ENV_EAX2 : FX_ENV_I3DL2;
        const HRESULT status = m_pHost->CreateSendObject(this, kind, &m_pSendObject);
        if (status != 0) {
            return status;
        }
    }
    if (m_pSendVoice != NULL) {
        return 0;
    }
    const ULONG rate = MixRate() == 48000 ? 44100 : MixRate();
    IFxVoiceSendVoice* sendVoice = NULL;
    HRESULT status = m_pHost->CreateSendVoice(rate, rate * 128 / 44100, &sendVoice);
    if (status == E_OUTOFMEMORY) {
        return status;
    }
    if (status != 0 || sendVoice == NULL) {
        // A send voice whose format set-up failed would be fed blocks it
        // cannot take: the voice plays on without a send.
        DbgPrint("[CFxVoice::SetUpSend] send set-up failed (0x%lX); playing without a send\n", ULONG(status));
        return 0;
    }
    m_pSendObject->BindSendVoice(sendVoice);
    status = m_pHost->AttachSendVoice(sendVoice, rate);
    if (status != 0) {
        m_pSendObject->BindSendVoice(NULL);
        sendVoice->Release();
        return status;
    }
    m_pSendVoice = sendVoice;
    return 0;
}

VOID CFxVoice::ReleaseSendVoice() {
    if (m_pSendVoice == NULL) {
        return;
    }
    m_pSendVoice->Stop();
    if (m_pSendObject != NULL) {
        m_pSendObject->BindSendVoice(NULL);
    }
    m_pSendVoice->Release();
    m_pSendVoice = NULL;
}

VOID CFxVoice::ReleaseSink() {
    if (m_pSinkPanner != NULL) {
        m_pSinkPanner->Release();
        m_pSinkPanner = NULL;
    }
    if (m_pSinkChannels != NULL) {
        m_pSinkChannels->Release();
        m_pSinkChannels = NULL;
    }
    if (m_pSink != NULL) {
        IFxVoice* sink = m_pSink;
        m_pSink = NULL;
        sink->Release();
    }
}

VOID CFxVoice::Close() {
    if (m_pSink == NULL) {
        return;
    }
    m_pSink->Stop(0);
    ReleaseSink();
    if (m_ResourceSlots != 0) {
        m_pHost->UpdateSlotUse(this, m_ResourceSlots, FALSE);
        m_ResourceSlots = 0;
    }
    ReleaseSendVoice();
    if (m_pFifo != NULL) {
        FxFree(m_pFifo);
        m_pFifo = NULL;
    }
}

ULONG CFxVoice::PriorityLevel() const {
    return ((m_Gains[0] + m_Gains[1]) / 2) * m_Ds3d.DirectGain + 1;
}

VOID CFxVoice::ForceStop() {
    m_Status = FX_VOICE_STATUS_ENGINE_STOPPED;
    m_PlayState = FX_VOICE_STOPPED;
    if (m_pSink != NULL) {
        m_pSink->Stop(0);
    }
    if (m_pSendVoice != NULL) {
        m_pSendVoice->Stop();
    }
}

HRESULT CFxVoice::AttachToRoom(ULONG Kind) {
    // An existing object stays; switching its kind is the environment's.
    if (m_pSendObject != NULL) {
        return 0;
    }
    return m_pHost->CreateSendObject(this, Kind, &m_pSendObject);
}

VOID CFxVoice::DropSendObject() {
    if (m_pSendObject != NULL) {
        if (m_pSendVoice != NULL) {
            m_pSendObject->BindSendVoice(NULL);
        }
        m_pSendObject->Destroy();
        m_pSendObject = NULL;
    }
}

NTSTATUS CFxVoice::Connect(IFxVoice* Sink) {
    if (Sink == NULL) {
        ReleaseSink();
        return 0;
    }
    ReleaseSink();
    m_pSink = Sink;
    Sink->AddRef();
    HRESULT status = 0;
    if (m_Is3D) {
        status = Sink->QueryInterface(IID_IFx3DPanner, reinterpret_cast<PVOID*>(&m_pSinkPanner));
    }
    if (Sink->QueryInterface(IID_IFxVoice, reinterpret_cast<PVOID*>(&m_pSinkChannels)) != 0) {
        m_pSinkChannels = NULL;
    }
    return status;
}

// ---------------------------------------------------------------- 3D update

namespace {

// Interaural delays in samples by |azimuth| / 3, per 3D mix rate.
const USHORT kItd11025[64] = {0, 1, 0, 0, 2, 2, 1, 1, 3, 3, 2, 2, 4, 4, 3, 3, 5, 5, 4, 4, 6, 6,
                              5, 5, 7, 7, 7, 6, 6, 8, 8, 6, 6, 6, 7, 7, 7, 5, 5, 6, 6, 6, 4, 4,
                              5, 5, 3, 3, 4, 4, 2, 2, 3, 3, 1, 2, 2, 0, 0, 1, 0, 0, 0, 0};
const USHORT kItd22050[64] = {0,  0,  2,  1,  3,  2,  4,  3,  5,  4,  6,  5,  7,  6,  8,  7,  9,  8,  10, 9,  11, 10,
                              12, 11, 13, 12, 12, 13, 13, 15, 15, 13, 13, 14, 12, 13, 13, 11, 12, 10, 10, 11, 9,  10,
                              8,  9,  7,  8,  6,  7,  5,  6,  4,  5,  3,  2,  3,  1,  2,  0,  0,  0,  0,  0};
const USHORT kItd44100[64] = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                              22, 24, 25, 26, 25, 28, 27, 29, 29, 27, 28, 27, 25, 24, 25, 24, 22, 21, 22, 21, 20, 19,
                              18, 17, 16, 15, 13, 12, 12, 11, 10, 9,  8,  5,  4,  3,  3,  2,  0,  0,  0,  0};

}  // namespace

VOID CFxVoice::BindListener(ULONG Id) {
    // A voice keeps the listener it first followed.
    if (m_Is3D && !m_ListenerBound) {
        Update3D(Id);
    }
}

// The voice keeps the listener's id, not the record: a removed listener is
// simply not found again.
VOID CFxVoice::Update3D(ULONG Id) {
    if (!m_Is3D) {
        return;
    }
    if (!m_ListenerBound) {
        if (m_pHost->FindListener(Id) == NULL) {
            return;
        }
        m_ListenerId = Id;
        m_ListenerBound = TRUE;
    }
    const CFx3DListener* listener = m_pHost->FindListener(m_ListenerId);
    if (listener == NULL) {
        return;
    }
    if (Ds3dStep(listener) && m_PlayState == FX_VOICE_PLAYING) {
        ApplyToPanner();
    }
}

BOOL CFxVoice::Ds3dStep(const CFx3DListener* Listener) {
    CFx3DSourceParams& s = m_Source3D;
    const BOOL result = s.Update(Listener, FxLoad(m_pHost->VoiceParams()->RolloffFactor));
    m_Ds3d.Mode = s.Applied.Mode;
    m_Ds3d.Azimuth = s.AzimuthStep;
    m_Ds3d.Elevation = s.ElevationStep;
    m_Ds3d.Pitch = ULONG(s.DopplerRatio);
    m_Ds3d.FrontFactor = s.FrontWeight;
    m_Ds3d.RearFactor = s.RearWeight;
    const ULONG bits = s.ChangeBits;
    IFxVoiceSendObject* send = m_pSendObject;
    if (m_pSendVoice == NULL || send == NULL) {
        // Without a send the cone and distance gain is the direct gain.
        if (bits & FX_DS3D_GAIN) {
            m_Ds3d.DirectGain = s.GainQ16;
        }
        return result;
    }
    const BOOL eax2 = send->Kind() == FX_ENV_EAX2;
    if (bits & FX_DS3D_DIRECTION) {
        send->SetDistance(FLOAT(s.Distance));
    }
    if ((bits & FX_DS3D_ANGLES) && eax2) {
        const FLOAT scale = s.Distance == 0.0 ? 0.0f : 0.5f;
        const FLOAT direction[3] = {s.Projected[0] * scale, s.Projected[1], s.Projected[2] * scale};
        send->SetDirection(direction);
    }
    if ((bits & (FX_DS3D_CONE_ANGLE | FX_DS3D_CONE_ATTEN | FX_DS3D_GAIN)) && eax2) {
        const FLOAT inside = FLOAT(s.Applied.InsideConeAngle);
        const FLOAT outside = FLOAT(s.Applied.OutsideConeAngle);
        FLOAT ratio;
        if (inside >= s.ConeAngle) {
            ratio = 0.0f;
        } else if (s.ConeAngle >= outside) {
            ratio = 1.0f;
        } else {
            ratio = (s.ConeAngle - inside) / (outside - inside);
        }
        send->SetConeFactor(ratio);
    }
    if ((bits & FX_DS3D_GAIN) || send->ChangeBits() != 0) {
        send->Refresh();
        const LONG direct = send->DirectLevel();
        const DOUBLE g = direct > -10000 ? pow(10.0, direct / 2000.0) : 0.0;
        LONG gain = LONG(DOUBLE(s.Gain) * 65535.0 * g + 0.5);
        if (gain < 0) {
            gain -= 1;
        }
        m_Ds3d.DirectGain = gain < 0 ? 0 : gain > 65535 ? 65535 : ULONG(gain);
        return TRUE;
    }
    return result;
}

// Keeps frequency x pitch within 100 Hz .. 100 kHz.
ULONG CFxVoice::ClampPitch(ULONG Pitch) const {
    const ULONGLONG p = ULONGLONG(Pitch >> 2) * (m_Frequency >> 2);
    if (p > 409600000 && (m_Frequency >> 4) != 0) {
        return 409600000 / (m_Frequency >> 4);
    }
    if (p < 409600 && m_Frequency != 0) {
        return 6553600 / m_Frequency;
    }
    return Pitch;
}

VOID CFxVoice::ApplyToPanner() {
    if (m_pSinkPanner == NULL) {
        return;
    }
    if (m_Frequency == 8000) {
        DbgPrint("[CFxVoice::ApplyToPanner] frequency is 8000.\n");
    }
    if (m_Ds3d.Mode == FX_DS3DMODE_DISABLE) {
        const ULONG clamped = ClampPitch(m_Ds3d.Pitch);
        m_Pitch = clamped != m_Ds3d.Pitch ? clamped : 0x10000;
        DbgPrint("[CFxVoice::ApplyToPanner] DS3DMODE_DISABLE.\n");
        m_pSinkPanner->SetPosition3D(0, 0, 0, 0, m_Gains[0], m_Gains[1], 0x10000, 0x10000);
        m_StepDirty = 1;
        return;
    }
    const ULONG direct = m_Ds3d.DirectGain;
    m_Pitch = ClampPitch(m_Ds3d.Pitch);
    if (m_Frequency == 8000) {
        DbgPrint("[CFxVoice::ApplyToPanner] dwDoppler is %lu.\n", m_Pitch);
    }
    const ULONG g = m_Gains[0] > m_Gains[1] ? m_Gains[0] : m_Gains[1];
    const USHORT* table;
    switch (MixRate()) {
    case 11025:
        table = kItd11025;
        break;
    case 22050:
        table = kItd22050;
        break;
    case 44100:
        table = kItd44100;
        break;
    default:
        return;
    }
    const LONG azimuth = m_Ds3d.Azimuth;
    const ULONG index = ULONG(azimuth < 0 ? -azimuth : azimuth) / 3;
    const USHORT delay = index < 64 ? table[index] : 0;
    const USHORT delayLeft = azimuth >= 1 ? delay : 0;
    const USHORT delayRight = azimuth >= 1 ? 0 : delay;
    ULONG front, rear;
    const UCHAR code = m_SpeakerCode;
    if (m_pHost->VoiceParams()->SpeakerPanFlag || code == 3 || code == 5 || code == 6 || code == 7 || code == 19) {
        front = ULONG((ULONGLONG(m_Ds3d.FrontFactor) * direct) >> 16);
        rear = ULONG((ULONGLONG(m_Ds3d.RearFactor) * direct) >> 16);
    } else {
        front = 2 * direct / 3;
        rear = 0;
    }
    m_pSinkPanner->SetPosition3D(azimuth, m_Ds3d.Elevation, delayLeft, delayRight, g, g, front, rear);
    if (m_pSendObject != NULL) {
        m_pSendObject->SetPair(m_Gains[0] >> 2, m_Gains[1] >> 2);
    }
    m_StepDirty = 1;
}
