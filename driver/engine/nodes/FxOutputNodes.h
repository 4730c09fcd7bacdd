// The render-side effect parameter nodes: DTS Neo (property 38), bass
// management and speaker compensation (36), per-channel output volume (3)
// and the smart-volume level (64). Each loads its group from the settings,
// hands it to the engine and persists every accepted change.
#pragma once

#include "FxInterfaces.h"
#include "FxNodeBase.h"

#define FX_PROPERTY_CHANNEL_VOLUME 3
#define FX_PROPERTY_BASS           36
#define FX_PROPERTY_NEO            38
#define FX_PROPERTY_SMART_VOLUME   64

// The lenient creators: an allocation failure is STATUS_INSUFFICIENT_RESOURCES;
// otherwise the node is registered even when the engine is missing, and *Out
// holds the miniport's reference.
NTSTATUS CreateFxNeoNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject);
NTSTATUS CreateFxBassNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject);
// ChannelMask: a set bit makes the master mute apply to that channel (bit 0
// front left, 1 front right, 2 rear left, 3 rear right, 4 centre, 5 LFE, 6 side
// left, 7 side right).
NTSTATUS CreateFxChannelVolumeNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject,
                                   ULONG ChannelMask);
NTSTATUS CreateFxSmartVolumeNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject);

// Property 36's request: {position, kind, value, value2}.
typedef struct _FX_BASS_REQUEST {
    ULONG Position;  // 0..7 a speaker, 8 the whole group; bit 31 selects
    ULONG Kind;      // 0 sizes and bass management, 1 delays and compensation
    ULONG Value;
    ULONG Value2;
} FX_BASS_REQUEST, *PFX_BASS_REQUEST;
static_assert(sizeof(FX_BASS_REQUEST) == 16, "the bass request is 16 bytes");

#define FX_NEO_BLOCK_BYTES   16
#define FX_CHANNEL_VOLUMES   8
#define FX_CHANNEL_VALUE_LEN 40
// A channel volume or master offset that silences its channel.
#define FX_VOLUME_SILENT ((LONG)0x80000000)

class CFxNeoNode : public CFxNodeBase {
public:
    explicit CFxNeoNode(PDEVICE_OBJECT DeviceObject) : CFxNodeBase(DeviceObject) {}
    ~CFxNeoNode() override;
    VOID Init(PMINIPORTEXT Extension);
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;

private:
    IFxNeo* m_pNeo = NULL;
    ULONG m_Block[4] = {};  // Enable, Mode, CenterGain (f32), Dimension
};

class CFxBassNode : public CFxNodeBase {
public:
    explicit CFxBassNode(PDEVICE_OBJECT DeviceObject) : CFxNodeBase(DeviceObject) {}
    ~CFxBassNode() override;
    VOID Init(PMINIPORTEXT Extension);
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;

private:
    NTSTATUS SetSize(const FX_BASS_REQUEST& Request);
    NTSTATUS SetDelay(const FX_BASS_REQUEST& Request);
    VOID WriteDelays();

    IFxBassManagement* m_pBass = NULL;
    FX_BASS_REQUEST m_Pending = {};
    ULONG m_BassManagement = 0;
    ULONG m_BassCornerFrequency = 0;
    ULONG m_SpeakerSize = 0;
    ULONG m_SpeakerCompensation = 0;
    ULONG m_CenterDelay = 0;
    ULONG m_LsRsDelay = 0;
    ULONG m_LbRbDelay = 0;
};

class CFxChannelVolumeNode : public CFxNodeBase {
public:
    CFxChannelVolumeNode(PDEVICE_OBJECT DeviceObject, ULONG ChannelMask)
        : CFxNodeBase(DeviceObject), m_ulChannelMask(ChannelMask) {}
    ~CFxChannelVolumeNode() override;
    NTSTATUS Init(PMINIPORTEXT Extension);
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;

private:
    NTSTATUS Recompute();

    IFxEngine* m_pEngine = NULL;
    IFxChannelVolume* m_pChannelVolume = NULL;
    ULONG m_ulChannelMask;
    ULONG m_MuteLeft = 0;
    ULONG m_MuteRight = 0;
    LONG m_OffsetLeft = 0;
    LONG m_OffsetRight = 0;
    // WaveOutVolL, WaveOutVolR, RearVolL, RearVolR, CentreVol, LfeVol,
    // SideVolL, SideVolR: the engine's channel order.
    LONG m_Volumes[FX_CHANNEL_VOLUMES] = {};
};

class CFxSmartVolumeNode : public CFxNodeBase {
public:
    explicit CFxSmartVolumeNode(PDEVICE_OBJECT DeviceObject) : CFxNodeBase(DeviceObject) {}
    ~CFxSmartVolumeNode() override;
    VOID Init(PMINIPORTEXT Extension);
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;

private:
    IFxChannelVolume* m_pChannelVolume = NULL;
    ULONG m_Level = 0;
};
