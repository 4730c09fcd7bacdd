// The DTS Neo, bass-management, channel-volume and smart-volume parameter
// nodes.
#include "FxOutputNodes.h"

#include <new>

#include "pooltag.h"

namespace {

// Connects four kinds of output setting to the effect engine. Each creator allocates a node, hands
// the caller a reference, lets Init fetch the engine's interfaces and push the stored settings,
// and then registers the node for its property. A SET goes to the engine and the registry, while a
// GET is answered from the node's own fields. The channel-volume node also listens to the master
// controls and recomputes its whole set of levels on each change. A missing engine interface does
// not fail creation.
constexpr ULONG kNeoTag = PoolTag("DTSN");
constexpr ULONG kBassTag = PoolTag("SPMG");
constexpr ULONG kChannelVolumeTag = PoolTag("RDVL");
constexpr ULONG kSmartVolumeTag = PoolTag("SVol");

// One past the last position: it sizes the position table and, as a request's Position, addresses
// the settings of the whole group.
constexpr ULONG kBassWholeGroup = 8;
// Marks the LFE position, which has no engine speaker and therefore no size of its own.
constexpr ULONG kNoSpeaker = MAXULONG;
// Engine speaker index of each bass position (front left, front right,
// centre, LFE, left and right surround, left and right back).
constexpr ULONG kEngineSpeaker[kBassWholeGroup] = {0, 1, 4, kNoSpeaker, 2, 3, 6, 7};
// What Init hands the engine: (engine speaker, bit of SpeakerSize).
constexpr ULONG kInitSizes[][2] = {{0, 0}, {1, 1}, {4, 2}, {2, 4}, {3, 5}, {6, 6}, {7, 7}};

// Setting names of the channel volumes, in the node's (engine's) order.
PCWSTR const kVolumeNames[FX_CHANNEL_VOLUMES] = {WSTR("WaveOutVolL"), WSTR("WaveOutVolR"), WSTR("RearVolL"),
                                                 WSTR("RearVolR"),    WSTR("CentreVol"),   WSTR("LfeVol"),
                                                 WSTR("SideVolL"),    WSTR("SideVolR")};
// Node index of each word of property 3's value (WaveOutVolL, WaveOutVolR,
// CentreVol, LfeVol, RearVolL, RearVolR, SideVolL, SideVolR).
constexpr ULONG kValueOrder[FX_CHANNEL_VOLUMES] = {0, 1, 4, 5, 2, 3, 6, 7};
// 0 left side, 1 right side, 2 the louder of the two.
constexpr ULONG kChannelSide[FX_CHANNEL_VOLUMES] = {0, 1, 0, 1, 2, 2, 0, 1};
// Channel-mask bit of each channel in the node's order.
constexpr ULONG kMaskBit[FX_CHANNEL_VOLUMES] = {0, 1, 2, 3, 4, 5, 6, 7};
// One dB is 0x10000 in this scale: 0x000C0000 is 12 times 65536.
constexpr LONG kVolumeCeiling = 0x000C0000;  // +12 dB

// Registers the node's property and then its topology subscriptions; the
// creators ignore the results.
VOID RegisterNode(PMINIPORTEXT Extension, CFxNodeBase* Node, ULONG Property, const ULONG* Listens = NULL,
                  ULONG ListenCount = 0) {
    // Without an extension the node is simply not registered; the caller still holds it through
    // the pointer from HandOut.
    if (Extension == NULL) {
        return;
    }
    Extension->AttachNodeObject(Property, Node->AsUnknown(), FX_ATTACH_PROPERTY);
    for (ULONG i = 0; i < ListenCount; ++i) {
        Extension->AttachNodeObject(Listens[i], Node->AsUnknown(), FX_ATTACH_LISTEN);
    }
}

// Takes the node's first reference, since CUnknown starts at zero. The base class answers this id,
// so the query can fail only on a NULL Out.
template <typename Node>
NTSTATUS HandOut(Node* node, IFxParamNode** Out) {
    return node->NonDelegatingQueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(Out));
}

// Takes the pointer by reference so that it can be cleared, which makes a second call harmless.
// NULL is what a node holds when the engine lacked the interface.
template <typename T>
VOID ReleaseHeld(T*& Held) {
    if (Held != NULL) {
        Held->Release();
        Held = NULL;
    }
}

}  // namespace

// ---------------------------------------------------------------- DTS Neo

NTSTATUS CreateFxNeoNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto* node = new (NonPagedPool, kNeoTag) CFxNeoNode(DeviceObject);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller's reference comes before registration, so an AddRef and Release pair made while
    // the node is being attached cannot bring the count to zero and destroy it.
    HandOut(node, Out);
    node->Init(Extension);
    RegisterNode(Extension, node, FX_PROPERTY_NEO);
    return STATUS_SUCCESS;
}

// Gives back the reference that FxNodeQuery took in Init.
CFxNeoNode::~CFxNeoNode() {
    ReleaseHeld(m_pNeo);
}

VOID CFxNeoNode::Init(PMINIPORTEXT Extension) {
    PAGED_CODE();
    m_pNeo = static_cast<IFxNeo*>(FxNodeQuery(FxNodeEngine(Extension), IID_IFxNeo));
    if (m_pNeo == NULL) {
        return;
    }
    const FLOAT centerGain = 0.5f;
    m_Block[0] = 0;
    m_Block[1] = 1;
    // The block is made of ULONG words, so the gain's bits are copied rather than converted: 0.5f
    // becomes 0x3F000000, whereas an assignment would store 0.
    RtlCopyMemory(&m_Block[2], &centerGain, sizeof(centerGain));
    m_Block[3] = 7;
    ReadSetting(WSTR("NeoDecodeMode"), &m_Block[1], sizeof(ULONG));
    // Read after NeoDecodeMode, so a stored full block overrides the separate mode. With
    // NeoDecodeMode 2 and no NeoParam the block is 0, 2, 0.5f, 7.
    ReadSetting(WSTR("NeoParam"), m_Block, sizeof(m_Block));
    m_pNeo->SetNeoParams(m_Block);
}

STDMETHODIMP_(NTSTATUS) CFxNeoNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < FX_NEO_BLOCK_BYTES || m_pNeo == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Works on a local copy, so that the bytes checked are the bytes handed to the engine.
    ULONG block[4];
    RtlCopyMemory(block, Value, sizeof(block));
    // The centre gain is the share of the centre, from none to all: any other
    // value, a NaN among them, fills the output with samples that have no
    // 16-bit value.
    FLOAT centreGain;
    RtlCopyMemory(&centreGain, &block[2], sizeof(centreGain));
    // The test is written as a negated range because each comparison with a NaN is false; asking
    // for below 0 or above 1 instead would let a NaN through. Exactly 0 and 1 are accepted.
    if (!(centreGain >= 0.0f && centreGain <= 1.0f)) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = m_pNeo->SetNeoParams(block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Reached only after the engine has accepted the block, so a refused SET changes neither what
    // GET answers nor the registry.
    RtlCopyMemory(m_Block, block, sizeof(m_Block));
    WriteSetting(WSTR("NeoParam"), m_Block, sizeof(m_Block));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFxNeoNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < FX_NEO_BLOCK_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Value, m_Block, sizeof(m_Block));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- bass management

NTSTATUS CreateFxBassNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto* node = new (NonPagedPool, kBassTag) CFxBassNode(DeviceObject);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HandOut(node, Out);
    node->Init(Extension);
    RegisterNode(Extension, node, FX_PROPERTY_BASS);
    return STATUS_SUCCESS;
}

CFxBassNode::~CFxBassNode() {
    ReleaseHeld(m_pBass);
}

VOID CFxBassNode::Init(PMINIPORTEXT Extension) {
    PAGED_CODE();
    m_pBass = static_cast<IFxBassManagement*>(FxNodeQuery(FxNodeEngine(Extension), IID_IFxBassManagement));
    if (m_pBass == NULL) {
        return;
    }
    // The analog pair's bass group reads the same two settings; with none
    // stored both start from its defaults (off, 120 Hz), so that the two
    // properties and the engine agree.
    m_BassManagement = 0;
    ReadSetting(WSTR("BassManagement"), &m_BassManagement, sizeof(ULONG));
    m_pBass->SetBassManagement(m_BassManagement, 0);
    m_BassCornerFrequency = 120;
    ReadSetting(WSTR("BassCornerFrequency"), &m_BassCornerFrequency, sizeof(ULONG));
    m_pBass->SetBassCornerFrequency(m_BassCornerFrequency);
    m_SpeakerSize = 0;
    ReadSetting(WSTR("SpeakerSize"), &m_SpeakerSize, sizeof(ULONG));
    // Walks pairs of engine speaker and size bit, as the two numberings differ. A stored 0x14 has
    // bits 2 and 4 set, so engine speakers 4 (centre) and 2 (left surround) get 1 and the others
    // 0. Bit 3, the LFE, is left out.
    for (const auto& size : kInitSizes) {
        m_pBass->SetSpeakerSize(size[0], (m_SpeakerSize >> size[1]) & 1);
    }
    m_SpeakerCompensation = 1;
    ReadSetting(WSTR("SpeakerCompensation"), &m_SpeakerCompensation, sizeof(ULONG));
    m_pBass->SetSpeakerCompensation(m_SpeakerCompensation);
    m_CenterDelay = 5;
    m_LsRsDelay = 15;
    m_LbRbDelay = 15;
    // All three delays are read before the engine is called, because it takes them in one call.
    ReadSetting(WSTR("CenterDelay"), &m_CenterDelay, sizeof(ULONG));
    ReadSetting(WSTR("LsRsDelay"), &m_LsRsDelay, sizeof(ULONG));
    ReadSetting(WSTR("LbRbDelay"), &m_LbRbDelay, sizeof(ULONG));
    m_pBass->SetBassDelays(m_CenterDelay, m_LsRsDelay, m_LbRbDelay);
}

STDMETHODIMP_(NTSTATUS) CFxBassNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < sizeof(FX_BASS_REQUEST) || m_pBass == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    FX_BASS_REQUEST request;
    RtlCopyMemory(&request, Value, sizeof(request));
    // A selecting request changes no setting; it is kept whole for the next GET. Position
    // 0x80000002 with Kind 1, for example, selects the centre delay.
    if ((request.Position & FX_PENDING_SELECTOR) != 0) {
        m_Pending = request;
        return STATUS_SUCCESS;
    }
    // Lets 0 to 8 through. SetSize relies on this bound for its table index and its shift.
    if (request.Position > kBassWholeGroup) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (request.Kind) {
    case 0:
        return SetSize(request);
    case 1:
        return SetDelay(request);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Handles Kind 0: either the group's on/off value and corner frequency, or the size of one
// speaker. The LFE position is refused.
NTSTATUS CFxBassNode::SetSize(const FX_BASS_REQUEST& Request) {
    if (Request.Position == kBassWholeGroup) {
        // The group's two values go on independently; the request succeeds
        // whatever the engine made of them.
        if (NT_SUCCESS(m_pBass->SetBassManagement(Request.Value, 0))) {
            m_BassManagement = Request.Value;
            WriteSetting(WSTR("BassManagement"), &m_BassManagement, sizeof(ULONG));
        }
        if (NT_SUCCESS(m_pBass->SetBassCornerFrequency(Request.Value2))) {
            m_BassCornerFrequency = Request.Value2;
            WriteSetting(WSTR("BassCornerFrequency"), &m_BassCornerFrequency, sizeof(ULONG));
        }
        return STATUS_SUCCESS;
    }
    const ULONG speaker = kEngineSpeaker[Request.Position];
    if (speaker == kNoSpeaker) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = m_pBass->SetSpeakerSize(speaker, Request.Value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Request.Value != 0) {
        // The bit is the request's position, not the engine's speaker index, to match the pairs
        // Init reads back. Position 4 with Value 1 goes to engine speaker 2 but sets bit 4, 0x10.
        m_SpeakerSize |= 1u << Request.Position;
    } else {
        m_SpeakerSize &= ~(1u << Request.Position);
    }
    WriteSetting(WSTR("SpeakerSize"), &m_SpeakerSize, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Handles Kind 1. Surround and back positions share one delay per pair, so a request for position
// 4 also changes what position 5 reports. The front pair and the LFE have no delay and are
// refused, and the whole group stands for the speaker compensation.
NTSTATUS CFxBassNode::SetDelay(const FX_BASS_REQUEST& Request) {
    NTSTATUS status;
    switch (Request.Position) {
    case 2:
        m_CenterDelay = Request.Value;
        break;
    case 4:
    case 5:
        m_LsRsDelay = Request.Value;
        break;
    case 6:
    case 7:
        m_LbRbDelay = Request.Value;
        break;
    case kBassWholeGroup:
        status = m_pBass->SetSpeakerCompensation(Request.Value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Unlike the delays, the compensation is kept only once the engine has accepted it.
        m_SpeakerCompensation = Request.Value;
        WriteSetting(WSTR("SpeakerCompensation"), &m_SpeakerCompensation, sizeof(ULONG));
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // The delay stays stored when the engine refuses it, as the next
    // successful delay request hands all three over again.
    status = m_pBass->SetBassDelays(m_CenterDelay, m_LsRsDelay, m_LbRbDelay);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // All three are written, not just the one requested: a delay refused earlier may have been
    // kept in its field and accepted only now, together with this one.
    WriteDelays();
    return STATUS_SUCCESS;
}

VOID CFxBassNode::WriteDelays() {
    WriteSetting(WSTR("CenterDelay"), &m_CenterDelay, sizeof(ULONG));
    WriteSetting(WSTR("LsRsDelay"), &m_LsRsDelay, sizeof(ULONG));
    WriteSetting(WSTR("LbRbDelay"), &m_LbRbDelay, sizeof(ULONG));
}

STDMETHODIMP_(NTSTATUS) CFxBassNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < sizeof(FX_BASS_REQUEST) || (m_Pending.Position & FX_PENDING_SELECTOR) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // The selection answers one GET.
    m_Pending.Position &= ~FX_PENDING_SELECTOR;
    // The answer is built in the pending request itself, so fields not filled in below return as
    // the selecting request had them. Value2, for example, is set only for the whole group of Kind
    // 0.
    FX_BASS_REQUEST& answer = m_Pending;
    if (answer.Kind == 0) {
        if (answer.Position == kBassWholeGroup) {
            answer.Value = m_BassManagement;
            answer.Value2 = m_BassCornerFrequency;
        } else if (answer.Position < kBassWholeGroup && kEngineSpeaker[answer.Position] != kNoSpeaker) {
            // The bound in the condition above is needed here because SetProperty stores a
            // selection before its range check. With m_SpeakerSize at 0x14, position 4 gives 1 and
            // position 5 gives 0.
            answer.Value = (m_SpeakerSize >> answer.Position) & 1;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    } else if (answer.Kind == 1) {
        switch (answer.Position) {
        case 2:
            answer.Value = m_CenterDelay;
            break;
        case 4:
        case 5:
            answer.Value = m_LsRsDelay;
            break;
        case 6:
        case 7:
            answer.Value = m_LbRbDelay;
            break;
        case kBassWholeGroup:
            answer.Value = m_SpeakerCompensation;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Value, &answer, sizeof(answer));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- channel volume

NTSTATUS CreateFxChannelVolumeNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject,
                                   ULONG ChannelMask) {
    PAGED_CODE();
    auto* node = new (NonPagedPool, kChannelVolumeTag) CFxChannelVolumeNode(DeviceObject, ChannelMask);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HandOut(node, Out);
    // The status is ignored: a node that finds no engine is still registered and handed out.
    node->Init(Extension);
    static const ULONG kListens[] = {FX_NODE_MASTER_MUTE, FX_NODE_MASTER_VOL};
    RegisterNode(Extension, node, FX_PROPERTY_CHANNEL_VOLUME, kListens, 2);
    return STATUS_SUCCESS;
}

CFxChannelVolumeNode::~CFxChannelVolumeNode() {
    ReleaseHeld(m_pChannelVolume);
    ReleaseHeld(m_pEngine);
}

NTSTATUS CFxChannelVolumeNode::Init(PMINIPORTEXT Extension) {
    PAGED_CODE();
    PUNKNOWN engine = FxNodeEngine(Extension);
    if (engine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pEngine = static_cast<IFxEngine*>(FxNodeQuery(engine, IID_IFxEngine));
    // Without the channel-volume interface the master level is skipped.
    m_pChannelVolume = static_cast<IFxChannelVolume*>(FxNodeQuery(engine, IID_IFxChannelVolume));
    // A volume that is not stored stays 0, which is 0 dB. The Recompute that follows passes the
    // loaded levels on to the engine.
    for (ULONG i = 0; i < FX_CHANNEL_VOLUMES; ++i) {
        m_Volumes[i] = 0;
        ReadSetting(kVolumeNames[i], &m_Volumes[i], sizeof(LONG));
    }
    return Recompute();
}

STDMETHODIMP_(NTSTATUS)
CFxChannelVolumeNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < FX_CHANNEL_VALUE_LEN) {
        return STATUS_UNSUCCESSFUL;
    }
    const LONG* words = static_cast<const LONG*>(Value);
    for (ULONG i = 0; i < FX_CHANNEL_VOLUMES; ++i) {
        // Translates the caller's word order into the node's: word 2, the centre volume, goes to
        // index 4, and word 4, the left rear, to index 2.
        const ULONG channel = kValueOrder[i];
        // Only changed volumes are written to the registry; Recompute then runs in either case and
        // hands over all levels again.
        if (words[i] != m_Volumes[channel]) {
            m_Volumes[channel] = words[i];
            WriteSetting(kVolumeNames[channel], &m_Volumes[channel], sizeof(LONG));
        }
    }
    Recompute();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CFxChannelVolumeNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < FX_CHANNEL_VALUE_LEN) {
        return STATUS_UNSUCCESSFUL;
    }
    LONG* words = static_cast<LONG*>(Value);
    for (ULONG i = 0; i < FX_CHANNEL_VOLUMES; ++i) {
        // Uses the same table as SetProperty, so a caller reads back the words in the order it
        // sent them. The values are the ones set, not capped at the ceiling.
        words[i] = m_Volumes[kValueOrder[i]];
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFxChannelVolumeNode::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    // One missing side is allowed and leaves that side's state alone; only a notification with
    // neither value is refused.
    if (Left == NULL && Right == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // A control without a second channel reports its right value as MAXULONG.
    const BOOLEAN hasRight = Right != NULL && *Right != MAXULONG;
    if (Index == FX_NODE_MASTER_MUTE) {
        if (Left != NULL) {
            m_MuteLeft = *Left;
        }
        if (hasRight) {
            m_MuteRight = *Right;
        }
    } else if (Index == FX_NODE_MASTER_VOL) {
        // The master volume itself acts elsewhere; a change only cancels the
        // offsets.
        if (Left != NULL) {
            m_OffsetLeft = 0;
        }
        if (hasRight) {
            m_OffsetRight = 0;
        }
    } else {
        // An unknown control changes nothing, so the levels are not recomputed.
        return STATUS_UNSUCCESSFUL;
    }
    return Recompute();
}

// Derives every channel level from the stored volumes, the mutes and the offsets, so it can be
// called after any change to them. The results go to whichever of the two interfaces the node
// holds, and the status is success even with neither.
NTSTATUS CFxChannelVolumeNode::Recompute() {
    LONG attLeft = m_MuteLeft == 0 ? m_OffsetLeft : FX_VOLUME_SILENT;
    LONG attRight = m_MuteRight == 0 ? m_OffsetRight : FX_VOLUME_SILENT;
    // The master side may only attenuate, so a positive offset counts as 0. The wrap test further
    // down depends on this.
    if (attLeft > 0) {
        attLeft = 0;
    }
    if (attRight > 0) {
        attRight = 0;
    }
    // Centre and LFE belong to neither side and follow the greater value, so muting just one side
    // does not silence them.
    const LONG attCentre = attLeft > attRight ? attLeft : attRight;
    const LONG sides[3] = {attLeft, attRight, attCentre};
    LONG gains[FX_CHANNEL_VOLUMES];
    for (ULONG i = 0; i < FX_CHANNEL_VOLUMES; ++i) {
        // The cap applies to a local copy: a stored 0x000D0000 is used as 0x000C0000 while the
        // field keeps what was set.
        const LONG volume = m_Volumes[i] < kVolumeCeiling ? m_Volumes[i] : kVolumeCeiling;
        const LONG att = sides[kChannelSide[i]];
        // A channel outside the mask gets its own volume only; neither mute nor offset reaches it.
        if ((m_ulChannelMask & (1u << kMaskBit[i])) == 0) {
            gains[i] = volume;
        } else if (att == FX_VOLUME_SILENT) {
            gains[i] = FX_VOLUME_SILENT;
        } else {
            // Added as unsigned because signed overflow is undefined in C++. For a volume of 6 dB
            // and an attenuation of 3 dB, 0x00060000 plus 0xFFFD0000 gives 0x00030000, which is 3
            // dB.
            const LONG sum = LONG(ULONG(volume) + ULONG(att));
            // The attenuation is never positive, so a sum above the volume must have wrapped past
            // the lowest LONG and is taken as silence. For example, 0x80010000 plus 0xFFFE0000
            // wraps to 0x7FFF0000.
            gains[i] = sum > volume ? FX_VOLUME_SILENT : sum;
        }
    }
    if (m_pEngine != NULL) {
        m_pEngine->SetChannelLevels(gains);
    }
    if (m_pChannelVolume != NULL) {
        LONG master;
        // One muted side leaves the master to the other. With both muted this first branch picks
        // attRight, which is silent too.
        if (attLeft == FX_VOLUME_SILENT) {
            master = attRight;
        } else if (attRight == FX_VOLUME_SILENT) {
            master = attLeft;
        } else {
            master = attCentre;
        }
        // The interface takes an unsigned word; the cast keeps the bits of a negative level.
        m_pChannelVolume->SetChannelVolumeValue(ULONG(master));
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- smart volume

NTSTATUS CreateFxSmartVolumeNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto* node = new (NonPagedPool, kSmartVolumeTag) CFxSmartVolumeNode(DeviceObject);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HandOut(node, Out);
    node->Init(Extension);
    RegisterNode(Extension, node, FX_PROPERTY_SMART_VOLUME);
    return STATUS_SUCCESS;
}

CFxSmartVolumeNode::~CFxSmartVolumeNode() {
    ReleaseHeld(m_pChannelVolume);
}

// Without the interface nothing is read from the registry, and SetProperty will refuse every
// level.
VOID CFxSmartVolumeNode::Init(PMINIPORTEXT Extension) {
    PAGED_CODE();
    m_pChannelVolume = static_cast<IFxChannelVolume*>(FxNodeQuery(FxNodeEngine(Extension), IID_IFxChannelVolume));
    if (m_pChannelVolume == NULL) {
        return;
    }
    m_Level = 0;
    ReadSetting(WSTR("SmartVolumeParams"), &m_Level, sizeof(ULONG));
    m_pChannelVolume->SetSmartVolume(m_Level);
}

STDMETHODIMP_(NTSTATUS) CFxSmartVolumeNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < sizeof(ULONG) || m_pChannelVolume == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG level;
    RtlCopyMemory(&level, Value, sizeof(level));
    // A level equal to the current one is answered with a failure status, and neither the engine
    // nor the registry is touched.
    if (level == m_Level) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = m_pChannelVolume->SetSmartVolume(level);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Follows the engine's acceptance, so the field and the registry keep the previous level when
    // the engine refuses the new one.
    m_Level = level;
    WriteSetting(WSTR("SmartVolumeParams"), &m_Level, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Needs no engine interface, as the answer comes from the node's field. Only the first four bytes
// of a larger buffer are written.
STDMETHODIMP_(NTSTATUS) CFxSmartVolumeNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize < sizeof(ULONG)) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Value, &m_Level, sizeof(ULONG));
    return STATUS_SUCCESS;
}
