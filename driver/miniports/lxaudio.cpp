// The private property set of the analog topology filter: its table, the
// common entry checks and the handlers of the device, speaker, effect,
// karaoke-chain, event, named-value and effect-parameter ids.
#include "analog.h"
#include "hookmanager.h"

#include <ntstrsafe.h>

#include <cmath>

#include "FxParams.h"
#include "devicecontext.h"
#include "hal7319.h"
#include "regaccess.h"
#include "controlcodes.h"

#define VERB_MASK         (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
#define SELECT_FLAG       0x80000000u
#define USER_VALUE_PREFIX "User_"
// Longest client name: the prefix, the name and its zero fill the buffer.
#define USER_VALUE_MAX_NAME    (NAMED_VALUE_BYTES - sizeof(USER_VALUE_PREFIX))
#define USER_VALUE_SELECT_ONLY 0xFFFFFFFFu
// The engine's version block: 128 bytes whose component versions are 12-byte
// fields.
#define ENGINE_VERSION_BYTES       128
#define ENGINE_VERSION_FIELD_BYTES 12
// Ten band levels of the engine's meters.
#define ENGINE_METER_BYTES (10 * sizeof(LONG))

namespace {

enum Verb : ULONG { VerbGet = KSPROPERTY_TYPE_GET, VerbSet = KSPROPERTY_TYPE_SET };

// The common entry checks: the miniport, the item's id, the value's size and
// presence, and a get or set verb. On success *Miniport and *RequestVerb are
// set.
NTSTATUS Enter(PPCPROPERTY_REQUEST Request, ULONG MinimumSize, CAnalogMiniport** Miniport, ULONG* RequestVerb) {
    *Miniport = CAnalogMiniport::FromTarget(Request->MajorTarget);
    if (*Miniport == NULL || Request->ValueSize < MinimumSize || Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *RequestVerb = Request->Verb & VERB_MASK;
    if (*RequestVerb != VerbGet && *RequestVerb != VerbSet) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

#define ENTER(MinimumSize)                                              \
    CAnalogMiniport* miniport;                                          \
    ULONG verb;                                                         \
    {                                                                   \
        NTSTATUS entry = Enter(Request, MinimumSize, &miniport, &verb); \
        if (!NT_SUCCESS(entry)) {                                       \
            return entry;                                               \
        }                                                               \
    }

PULONG Words(PPCPROPERTY_REQUEST Request) {
    return static_cast<PULONG>(Request->Value);
}

PUCHAR Bytes(PPCPROPERTY_REQUEST Request) {
    return static_cast<PUCHAR>(Request->Value);
}

// ---------------------------------------------------------------- device and speakers

NTSTATUS PropDeviceInfo(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(DEVICE_INFO_RECORD));
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = miniport->AdapterCommon()->GetDeviceInfo(static_cast<PDEVICE_INFO_RECORD>(Request->Value));
    Request->ValueSize = NT_SUCCESS(status) ? sizeof(DEVICE_INFO_RECORD) : 0;
    return status;
}

NTSTATUS PropSpdifOut(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(miniport->m_DigitalOutput));
    if (verb == VerbGet) {
        RtlCopyMemory(Request->Value, miniport->m_DigitalOutput, sizeof(miniport->m_DigitalOutput));
        Request->ValueSize = sizeof(miniport->m_DigitalOutput);
        return STATUS_SUCCESS;
    }
    return miniport->ApplyDigitalOutputMode(Bytes(Request), 0);
}

NTSTATUS PropSpeaker(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(SPEAKER_RECORD));
    auto value = static_cast<PSPEAKER_RECORD>(Request->Value);
    SPEAKER_RECORD current;
    NTSTATUS status = miniport->SpeakerGroup(GROUP_GET, &current);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (verb == VerbGet) {
        value->ListenerMode = current.ListenerMode;
        value->SpeakerConfig = current.SpeakerConfig;
        value->CenterBassXchg = miniport->m_bHideCenterBass ? 255 : (current.CenterBassXchg != 0 ? 1 : 0);
        value->FrontRearXchg = 255;
        value->HeadphonesAsRear = current.HeadphonesAsRear;
        Request->ValueSize = sizeof(SPEAKER_RECORD);
        return STATUS_SUCCESS;
    }
    current.ListenerMode = value->ListenerMode;
    current.SpeakerConfig = value->SpeakerConfig;
    current.HeadphonesAsRear = value->HeadphonesAsRear;
    if (!miniport->m_bHideCenterBass) {
        current.CenterBassXchg = value->CenterBassXchg != 0 ? 1 : 0;
    }
    return miniport->SpeakerGroup(GROUP_SET, &current);
}

NTSTATUS PropSpeakerApply(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(SPEAKER_RECORD));
    if (verb != VerbSet) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = static_cast<PSPEAKER_RECORD>(Request->Value);
    SPEAKER_RECORD current;
    miniport->SpeakerGroup(GROUP_GET, &current);
    current.ListenerMode = value->ListenerMode;
    current.SpeakerConfig = value->SpeakerConfig;
    current.HeadphonesAsRear = value->HeadphonesAsRear;
    const NTSTATUS status = miniport->SpeakerGroup(GROUP_VALIDATE, &current);
    // Accepted or not, the S/PDIF output follows the speakers asked about.
    miniport->LoadDigitalOutputSettings();
    return status;
}

NTSTATUS PropReverb(PPCPROPERTY_REQUEST Request) {
    ENTER(2 * sizeof(ULONG));
    if (miniport->m_pGlobalReverb == NULL) {
        if (verb == VerbGet) {
            Request->ValueSize = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (verb == VerbGet) {
        Request->ValueSize = 2 * sizeof(ULONG);
        return miniport->ReverbGroup(GROUP_GET, Words(Request));
    }
    ULONG pair[2] = {Words(Request)[0], Words(Request)[1]};
    return miniport->ReverbGroup(GROUP_SET, pair);
}

// The selected read of ids 9 and 10: a set with the select flag keeps the
// payload for the calling process's next get, which consumes it.
typedef NTSTATUS (CAnalogMiniport::*PFN_GROUP)(ULONG Op, PULONG Payload);

NTSTATUS SelectedRead(PPCPROPERTY_REQUEST Request, CAnalogMiniport* Miniport, ULONG Verb, ULONG Size,
                      ULONG SelectorOffset, PFN_GROUP Group) {
    Miniport->LockClients();
    PCLIENT_SELECTIONS client = Miniport->ClientSelections();
    if (client == NULL) {
        Miniport->UnlockClients();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PULONG selector = reinterpret_cast<PULONG>(reinterpret_cast<PUCHAR>(client) + SelectorOffset);
    if (Verb == VerbSet) {
        if (Words(Request)[0] & SELECT_FLAG) {
            RtlCopyMemory(selector, Request->Value, Size);
            Miniport->UnlockClients();
            return STATUS_SUCCESS;
        }
        Miniport->UnlockClients();
        return (Miniport->*Group)(GROUP_SET, Words(Request));
    }
    Request->ValueSize = 0;
    if ((selector[0] & SELECT_FLAG) == 0) {
        Miniport->UnlockClients();
        return STATUS_INVALID_PARAMETER;
    }
    selector[0] &= ~SELECT_FLAG;
    RtlCopyMemory(Request->Value, selector, Size);
    Miniport->UnlockClients();
    NTSTATUS status = (Miniport->*Group)(GROUP_GET, Words(Request));
    if (NT_SUCCESS(status)) {
        Request->ValueSize = Size;
    }
    return status;
}

NTSTATUS PropEq(PPCPROPERTY_REQUEST Request) {
    ENTER(2 * sizeof(ULONG));
    return SelectedRead(Request, miniport, verb, 2 * sizeof(ULONG), FIELD_OFFSET(CLIENT_SELECTIONS, EqSelector),
                        &CAnalogMiniport::EqualizerGroup);
}

NTSTATUS Prop3D(PPCPROPERTY_REQUEST Request) {
    ENTER(5 * sizeof(ULONG));
    return SelectedRead(Request, miniport, verb, 5 * sizeof(ULONG), FIELD_OFFSET(CLIENT_SELECTIONS, SpatialSelector),
                        &CAnalogMiniport::Spatial3DGroup);
}

NTSTATUS PropKaraoke(PPCPROPERTY_REQUEST Request) {
    ENTER(2 * sizeof(ULONG));
    if (verb == VerbSet) {
        if (Words(Request)[0] & SELECT_FLAG) {
            miniport->LockClients();
            PCLIENT_SELECTIONS client = miniport->ClientSelections();
            if (client != NULL) {
                RtlCopyMemory(client->KaraokeSelector, Request->Value, sizeof(client->KaraokeSelector));
            }
            miniport->UnlockClients();
            return client != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        return miniport->KaraokeGroup(GROUP_SET, Words(Request));
    }
    // A get reads the item its value names, or the calling process's pending
    // selection.
    Request->ValueSize = 0;
    miniport->LockClients();
    PCLIENT_SELECTIONS client = miniport->ClientSelections();
    if (client != NULL && (client->KaraokeSelector[0] & SELECT_FLAG)) {
        client->KaraokeSelector[0] &= ~SELECT_FLAG;
        RtlCopyMemory(Request->Value, client->KaraokeSelector, sizeof(client->KaraokeSelector));
    }
    miniport->UnlockClients();
    NTSTATUS status = miniport->KaraokeGroup(GROUP_GET, Words(Request));
    if (NT_SUCCESS(status)) {
        Request->ValueSize = 2 * sizeof(ULONG);
    }
    return status;
}

NTSTATUS PropInterfaceVersion(PPCPROPERTY_REQUEST Request) {
    ENTER(2 * sizeof(ULONG));
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    Words(Request)[0] = 6;
    Words(Request)[1] = 9;
    Request->ValueSize = 2 * sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS PropOemFlags(PPCPROPERTY_REQUEST Request) {
    ENTER(3 * sizeof(ULONG));
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG logo = 0;
    ULONG disableCpl = 0;
    ULONG disableAdvanced = 0;
    miniport->ReadSetting(WSTR("OemLogo"), &logo, sizeof(logo));
    miniport->ReadSetting(WSTR("DisableCPL"), &disableCpl, sizeof(disableCpl));
    miniport->ReadSetting(WSTR("DisableAdvanced"), &disableAdvanced, sizeof(disableAdvanced));
    PULONG words = Words(Request);
    words[0] = logo;
    words[1] = (words[1] & ~3u) | (disableCpl != 0 ? 1 : 0) | (disableAdvanced != 0 ? 2 : 0);
    Request->ValueSize = 3 * sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS PropFeatures(PPCPROPERTY_REQUEST Request) {
    ENTER(24);
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    Request->ValueSize = 0;
    NTSTATUS status = miniport->GetOutputState(Bytes(Request));
    if (NT_SUCCESS(status)) {
        Request->ValueSize = 24;
    }
    return status;
}

// Ids 29, 30 and 31: a feature gate, then an engine group with a stored pair
// or block.
NTSTATUS EffectGroup(PPCPROPERTY_REQUEST Request, CAnalogMiniport* Miniport, ULONG Verb, ULONG Size, PVOID Interface,
                     PFN_GROUP Group) {
    if (Verb == VerbGet) {
        Request->ValueSize = 0;
        if (Interface == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = (Miniport->*Group)(GROUP_GET, Words(Request));
        if (NT_SUCCESS(status)) {
            Request->ValueSize = Size;
        }
        return status;
    }
    return (Miniport->*Group)(GROUP_SET, Words(Request));
}

NTSTATUS PropPl2x(PPCPROPERTY_REQUEST Request) {
    CAnalogMiniport* target = CAnalogMiniport::FromTarget(Request->MajorTarget);
    if (target != NULL && !target->Supports(8)) {
        return STATUS_INVALID_PARAMETER;
    }
    ENTER(5 * sizeof(ULONG));
    return EffectGroup(Request, miniport, verb, 5 * sizeof(ULONG), miniport->m_pProLogic2x,
                       &CAnalogMiniport::Pl2xGroup);
}

NTSTATUS PropDolbyHeadphone(PPCPROPERTY_REQUEST Request) {
    CAnalogMiniport* target = CAnalogMiniport::FromTarget(Request->MajorTarget);
    if (target != NULL && !target->Supports(8) && !target->Supports(16)) {
        return STATUS_INVALID_PARAMETER;
    }
    ENTER(2 * sizeof(ULONG));
    return EffectGroup(Request, miniport, verb, 2 * sizeof(ULONG), miniport->m_pDolbyHeadphone,
                       &CAnalogMiniport::DolbyHeadphoneGroup);
}

NTSTATUS PropDolbyVirtualSpeaker(PPCPROPERTY_REQUEST Request) {
    CAnalogMiniport* target = CAnalogMiniport::FromTarget(Request->MajorTarget);
    if (target != NULL && !target->Supports(8)) {
        return STATUS_INVALID_PARAMETER;
    }
    ENTER(2 * sizeof(ULONG));
    return EffectGroup(Request, miniport, verb, 2 * sizeof(ULONG), miniport->m_pDolbyVirtualSpeaker,
                       &CAnalogMiniport::DolbyVirtualSpeakerGroup);
}

NTSTATUS PropBass(PPCPROPERTY_REQUEST Request) {
    ENTER(5 * sizeof(ULONG));
    PULONG words = Words(Request);
    if (verb == VerbGet) {
        words[0] = miniport->m_BassManagement;
        words[1] = 1;
        words[2] = miniport->m_BassCornerFrequency;
        words[4] = miniport->m_BassBasedBLevel;
        Request->ValueSize = 5 * sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // A corner the bass manager cannot split at would be stored and reported
    // while the engine plays another.
    if (words[2] < FX_BASS_CORNER_MIN || words[2] > FX_BASS_CORNER_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG payload[5] = {words[0], 0, words[2], 0, words[4]};
    return miniport->BassGroup(GROUP_SET, payload);
}

// The engine's band meters: a set switches them on or off by its first word;
// a get reads the ten band levels (16.16 dB) and is refused while they are
// off.
NTSTATUS Prop3DEngine(PPCPROPERTY_REQUEST Request) {
    ENTER(ENGINE_METER_BYTES);
    IFxEngine* engine = miniport->OwnerEngine();
    if (verb == VerbGet) {
        Request->ValueSize = 0;
        if (engine == NULL || engine->GetLevelMeters(static_cast<PLONG>(Request->Value)) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        Request->ValueSize = ENGINE_METER_BYTES;
        return STATUS_SUCCESS;
    }
    if (engine == NULL || engine->EnableLevelMeters(Words(Request)[0]) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PropMultiStreaming(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(ULONG));
    ULONG maximumDevice = 1;
    miniport->ReadSetting(WSTR("MaximumDevice"), &maximumDevice, sizeof(maximumDevice));
    if (maximumDevice < 2) {
        if (verb == VerbGet) {
            Words(Request)[0] = 0;
            Request->ValueSize = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (verb == VerbGet) {
        ULONG boardType = 1;
        miniport->HalControl()->GetBoardType(&boardType);
        Words(Request)[0] = boardType > 1 ? 1 : 0;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    ULONG flag = Words(Request)[0] != 0 ? 1 : 0;
    miniport->PersistSetting(WSTR("MultiStreaming"), &flag, sizeof(flag));
    return STATUS_SUCCESS;
}

NTSTATUS PropChannelSwap(PPCPROPERTY_REQUEST Request) {
    ENTER(6);
    PUCHAR bytes = Bytes(Request);
    PUCHAR fields[5] = {&miniport->m_HeadphoneLRXchg, &miniport->m_Dual2D, &miniport->m_MuteSubwoofer,
                        &miniport->m_HeadphoneMuteRear, &miniport->m_SideRearXchg};
    if (verb == VerbGet) {
        for (ULONG i = 0; i < 5; ++i) {
            bytes[i] = *fields[i];
        }
        Request->ValueSize = 6;
        return STATUS_SUCCESS;
    }
    BOOLEAN changed = FALSE;
    for (ULONG i = 0; i < 5; ++i) {
        changed = changed || bytes[i] != *fields[i];
    }
    if (changed) {
        static const PCWSTR kNames[5] = {WSTR("HeadphoneLRXchg"), WSTR("Dual2D"), WSTR("MuteSubwoofer"),
                                         WSTR("HeadphoneMuteRear"), WSTR("SideRearXchg")};
        for (ULONG i = 0; i < 5; ++i) {
            *fields[i] = bytes[i];
            ULONG stored = bytes[i];
            miniport->PersistSetting(kNames[i], &stored, sizeof(stored));
        }
        IFxEngine* engine = miniport->OwnerEngine();
        if (engine != NULL) {
            ULONG map[8];
            miniport->BuildChannelMap(map);
            engine->SetChannelMap(map);
            engine->SetDual2D(miniport->m_Dual2D);
            engine->SetMuteSubwoofer(miniport->m_MuteSubwoofer);
            miniport->ApplyOutputFormat();
        }
    }
    UCHAR muteRear[5] = {2, 0, 0, 0, miniport->m_HeadphoneMuteRear};
    miniport->Control(CONTROL_HEADPHONE_MUTE_REAR, muteRear, sizeof(muteRear));
    return STATUS_SUCCESS;
}

NTSTATUS PropFrontHeadphone(PPCPROPERTY_REQUEST Request) {
    ENTER(3 * sizeof(ULONG));
    if (verb == VerbGet) {
        return STATUS_NOT_IMPLEMENTED;
    }
    miniport->Control(CONTROL_SET_FRONT_HEADPHONE, &Words(Request)[2], sizeof(ULONG));
    miniport->ApplyOutputFormat();
    return STATUS_SUCCESS;
}

NTSTATUS PropJackStatus(PPCPROPERTY_REQUEST Request) {
    ENTER(20);
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR record[20] = {};
    NTSTATUS status = miniport->Control(CONTROL_JACK_STATUS, record, sizeof(record));
    RtlCopyMemory(Request->Value, record, sizeof(record));
    Request->ValueSize = sizeof(record);
    return status;
}

NTSTATUS PropVersion(PPCPROPERTY_REQUEST Request) {
    ENTER(68);
    if (verb == VerbSet) {
        miniport->m_VersionSelector = Words(Request)[0];
        return STATUS_SUCCESS;
    }
    const ULONG selector = miniport->m_VersionSelector;
    Request->ValueSize = 0;
    const ULONG features = miniport->FeatureBlock();
    PCSTR text = NULL;
    switch (selector) {
    case 1:
        text = "7.12.8.1794";
        break;
    case 2:
    case 3:
    case 5:
    case 7: {
        // The engine's four component versions, each behind its feature bit.
        static const struct {
            ULONG Selector;
            ULONG Feature;
            ULONG Offset;
        } kComponents[] = {{2, 8, 80}, {3, 4, 92}, {5, 2, 104}, {7, 64, 116}};
        for (const auto& component : kComponents) {
            if (component.Selector != selector) {
                continue;
            }
            IFxEngine* engine = miniport->OwnerEngine();
            UCHAR versions[ENGINE_VERSION_BYTES];
            if ((features & component.Feature) == 0 || engine == NULL || engine->GetVersionInfo(versions) != 0) {
                return STATUS_UNSUCCESSFUL;
            }
            RtlZeroMemory(Bytes(Request) + 4, 64);
            RtlCopyMemory(Bytes(Request) + 4, versions + component.Offset, ENGINE_VERSION_FIELD_BYTES);
            Request->ValueSize = 68;
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    case 4:
        if ((features & 1) == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        text = "1.0.2";
        break;
    case 6:
        text = "1.1.2";
        break;
    case 8:
        if ((features & 32) == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        text = "1.00.22";
        break;
    case 9:
        text = "TiveoX.SYS";
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Bytes(Request) + 4, 64);
    RtlStringCbCopyA(reinterpret_cast<PCHAR>(Bytes(Request) + 4), 64, text);
    Request->ValueSize = 68;
    return STATUS_SUCCESS;
}

NTSTATUS PropPanelConfig(PPCPROPERTY_REQUEST Request) {
    ENTER(1);
    if (verb == VerbGet) {
        UCHAR presence = 0xFF;
        miniport->Control(CONTROL_GET_FRONT_HEADPHONE, &presence, sizeof(presence));
        if (presence == 0xFF) {
            return STATUS_INVALID_PARAMETER;
        }
        Bytes(Request)[0] = miniport->m_PanelConfig;
        Request->ValueSize = 1;
        return STATUS_SUCCESS;
    }
    miniport->m_PanelConfig = Bytes(Request)[0];
    ULONG stored = miniport->m_PanelConfig;
    miniport->PersistSetting(WSTR("PanelConfig"), &stored, sizeof(stored));
    miniport->Control(CONTROL_SET_FRONT_HEADPHONE, &miniport->m_PanelConfig, 1);
    miniport->ApplyOutputFormat();
    miniport->LoadDigitalOutputSettings();
    return STATUS_SUCCESS;
}

NTSTATUS PropRolloff(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(FLOAT));
    if (verb == VerbGet) {
        // Never stored: the neutral roll-off, not whatever the buffer held.
        FLOAT rolloff = 1.0f;
        miniport->ReadSetting(WSTR("RolloffFactor"), &rolloff, sizeof(rolloff));
        RtlCopyMemory(Request->Value, &rolloff, sizeof(rolloff));
        Request->ValueSize = sizeof(rolloff);
        return STATUS_SUCCESS;
    }
    FLOAT rolloff;
    RtlCopyMemory(&rolloff, Request->Value, sizeof(rolloff));
    // The factor scales a distance's attenuation: below zero it would raise a
    // far voice, and a NaN or an infinity leaves the voice no level at all.
    if (!std::isfinite(rolloff) || rolloff < 0.0f) {
        return STATUS_INVALID_PARAMETER;
    }
    if (miniport->OwnerEngine() != NULL) {
        miniport->OwnerEngine()->SetRolloffFactor(rolloff);
    }
    miniport->PersistSetting(WSTR("RolloffFactor"), &rolloff, sizeof(rolloff));
    return STATUS_SUCCESS;
}

NTSTATUS PropHwCaps(PPCPROPERTY_REQUEST Request) {
    ENTER(28);
    if (verb == VerbSet) {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS status = miniport->Control(CONTROL_CAPABILITIES, Request->Value, 28);
    Request->ValueSize = 28;
    return status;
}

NTSTATUS PropSpdifInFormat(PPCPROPERTY_REQUEST Request) {
    ENTER(18);
    if (verb == VerbSet) {
        miniport->Control(CONTROL_MANUAL_SPDIF_IN_FORMAT, Request->Value, 18);
    }
    Request->ValueSize = 18;
    return STATUS_SUCCESS;
}

NTSTATUS PropChannelConfigMask(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(ULONG));
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    Words(Request)[0] = miniport->m_ChannelConfigMask;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS PropOutputFormat(PPCPROPERTY_REQUEST Request) {
    ENTER(2 * sizeof(ULONG));
    PULONG words = Words(Request);
    if (verb == VerbGet) {
        words[0] = miniport->m_OutputFormat[0];
        words[1] = miniport->m_OutputFormat[1];
        Request->ValueSize = 2 * sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    const ULONG rate = words[0];
    if (rate != 44100 && rate != 48000 && rate != 96000 && rate != 192000) {
        return STATUS_INVALID_PARAMETER;
    }
    miniport->m_OutputFormat[0] = rate;
    miniport->m_OutputFormat[1] = words[1];
    miniport->PersistSetting(WSTR("OutputFormat"), &rate, sizeof(rate));
    if (miniport->m_DigitalOutput[0] == 0) {  // the digital output off
        miniport->ReapplyOutputFormat();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PropHeadphonePlugged(PPCPROPERTY_REQUEST Request) {
    ENTER(sizeof(ULONG));
    if (verb != VerbGet) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = miniport->Control(CONTROL_HEADPHONE_PLUGGED, Request->Value, sizeof(ULONG));
    Request->ValueSize = sizeof(ULONG);
    return status;
}

NTSTATUS PropStreamConfig(PPCPROPERTY_REQUEST Request) {
    ENTER(4 * sizeof(ULONG));
    const PULONG words = Words(Request);
    if (verb != VerbSet || words[0] != 4104) {
        return STATUS_INVALID_PARAMETER;
    }
    IHookManagerConfig* config = miniport->HookManagerConfig();
    if (config == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG volume[2] = {words[1], words[2]};
    const ULONG mute[2] = {words[3], words[3]};
    NTSTATUS status = config->SetStreamVolume(volume, mute);
    config->Release();
    return status;
}

// Ids passed straight to one control code each way.
NTSTATUS ControlPair(PPCPROPERTY_REQUEST Request, ULONG Size, ULONG GetCode, ULONG SetCode) {
    ENTER(Size);
    if (verb == VerbGet) {
        NTSTATUS status = miniport->Control(GetCode, Request->Value, Size);
        Request->ValueSize = Size;
        return status;
    }
    return miniport->Control(SetCode, Request->Value, Size);
}

NTSTATUS PropHdmi(PPCPROPERTY_REQUEST Request) {
    ENTER(3 * sizeof(ULONG));
    if (verb == VerbGet) {
        NTSTATUS status = miniport->Control(CONTROL_GET_HDMI, Request->Value, 3 * sizeof(ULONG));
        USHORT streams;
        RtlCopyMemory(&streams, Bytes(Request) + 6, sizeof(streams));
        if (streams == 0) {
            ULONG render = 0;
            ULONG capture = 0;
            ULONG internal = 0;
            miniport->GetStreamState(&render, &capture, &internal);
            streams = (render != 0 || internal != 0) ? 1 : 0;
            RtlCopyMemory(Bytes(Request) + 6, &streams, sizeof(streams));
        }
        Request->ValueSize = 3 * sizeof(ULONG);
        return status;
    }
    NTSTATUS status = miniport->Control(CONTROL_SET_HDMI_MODE, Request->Value, 3 * sizeof(ULONG));
    miniport->RefreshMonitorTap();
    miniport->m_Speaker.CenterBassXchg = Words(Request)[0] != 0 ? 1 : 0;
    return status;
}

NTSTATUS PropUart(PPCPROPERTY_REQUEST Request) {
    return ControlPair(Request, 31, CONTROL_GET_UART_REPLY, CONTROL_SEND_UART);
}

NTSTATUS PropHpImpedance(PPCPROPERTY_REQUEST Request) {
    return ControlPair(Request, sizeof(ULONG), CONTROL_GET_HEADPHONE_IMPEDANCE, CONTROL_SET_HEADPHONE_IMPEDANCE);
}

NTSTATUS PropFirmwareBlock(PPCPROPERTY_REQUEST Request) {
    ENTER(516);
    if (verb != VerbSet) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[516];
    RtlCopyMemory(block, Request->Value, sizeof(block));
    return miniport->Control(CONTROL_FLASH_PROGRAM, block, sizeof(block));
}

NTSTATUS PropFrontPanelType(PPCPROPERTY_REQUEST Request) {
    ENTER(8);
    if (verb == VerbGet) {
        UCHAR record[8] = {1};
        NTSTATUS status = miniport->Control(CONTROL_FRONT_PANEL_TYPE, record, sizeof(record));
        RtlCopyMemory(Request->Value, record, sizeof(record));
        if (record[4] < 255) {
            Request->ValueSize = 8;
            return STATUS_SUCCESS;
        }
        return status;
    }
    NTSTATUS status = miniport->Control(CONTROL_FRONT_PANEL_TYPE, Request->Value, 8);
    miniport->PersistSetting(WSTR("FrontPanelType"), Bytes(Request) + 4, 1);
    return status;
}

NTSTATUS PropVirtMode(PPCPROPERTY_REQUEST Request) {
    ENTER(3 * sizeof(ULONG));
    static const PCWSTR kNames[3] = {WSTR("VirtModeAnalogRender"), WSTR("VirtModeAnalogCapture"),
                                     WSTR("VirtModeDigitalRender")};
    PULONG words = Words(Request);
    for (ULONG i = 0; i < 3; ++i) {
        if (verb == VerbGet) {
            words[i] = 0;
            miniport->ReadSetting(kNames[i], &words[i], sizeof(ULONG));
        } else {
            NTSTATUS status = RegAccessDeviceSettingBinary(miniport->DeviceObject(), REGACCESS_WRITE, &words[i],
                                                           sizeof(ULONG), kNames[i]);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    if (verb == VerbGet) {
        Request->ValueSize = 3 * sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- effect parameters

// Smallest value an effect parameter object is handed: one word. Each object
// checks the size of its own value (smart volume takes one word, channel
// volume ten).
ULONG FxParamMinimum(ULONG Id) {
    UNREFERENCED_PARAMETER(Id);
    return sizeof(ULONG);
}

NTSTATUS PropFxParam(PPCPROPERTY_REQUEST Request) {
    const ULONG id = Request->PropertyItem->Id;
    ENTER(FxParamMinimum(id));
    IFxParamNode* node = miniport->FindParamNode(id);
    if (node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return verb == VerbGet ? node->GetProperty(Request->Value, Request->ValueSize, Request)
                           : node->SetProperty(Request->Value, Request->ValueSize, Request);
}

// ---------------------------------------------------------------- events and named values

NTSTATUS PropEvent(PPCPROPERTY_REQUEST Request) {
    CAnalogMiniport* miniport = CAnalogMiniport::FromTarget(Request->MajorTarget);
    if (miniport == NULL || miniport->AdapterCommon() == NULL || (Request->Verb & VERB_MASK) != VerbSet ||
        Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PDeviceContext context = GetDeviceContext(miniport->AdapterCommon()->GetDeviceObject());
    if (context == NULL || context->NotificationList == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return context->NotificationList->HandleEventRequest(Request->Value, Request->ValueSize);
}

// The full setting name of a client's value name, in a wide buffer.
NTSTATUS WideSettingName(PCSTR Selection, PWCHAR Wide, ULONG WideBytes) {
    if (Selection[0] == 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return AnsiToWide(Selection, Wide, WideBytes);
}

NTSTATUS NamedValue(PPCPROPERTY_REQUEST Request, BOOLEAN ReadOnly) {
    ENTER(sizeof(NAMED_VALUE_RECORD));
    auto record = static_cast<PNAMED_VALUE_RECORD>(Request->Value);
    miniport->LockClients();
    PCLIENT_SELECTIONS client = miniport->ClientSelections();
    if (client == NULL) {
        miniport->UnlockClients();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PCHAR selection = ReadOnly ? client->UserValueReadName : client->UserValueName;
    WCHAR wide[NAMED_VALUE_BYTES + 1];
    if (verb == VerbSet) {
        // The name must end inside its field and fit the selection with the
        // prefix; anything else is refused and the old selection stays.
        SIZE_T length = 0;
        if (!NT_SUCCESS(RtlStringCbLengthA(record->Name, sizeof(record->Name), &length)) ||
            length > USER_VALUE_MAX_NAME) {
            miniport->UnlockClients();
            return STATUS_INVALID_PARAMETER;
        }
        RtlZeroMemory(selection, NAMED_VALUE_BYTES);
        RtlStringCbCopyA(selection, NAMED_VALUE_BYTES, USER_VALUE_PREFIX);
        RtlStringCbCatA(selection, NAMED_VALUE_BYTES, record->Name);
        NTSTATUS status = STATUS_SUCCESS;
        if (!ReadOnly && record->Value != USER_VALUE_SELECT_ONLY) {
            status = WideSettingName(selection, wide, sizeof(wide));
        }
        miniport->UnlockClients();
        if (!ReadOnly && record->Value != USER_VALUE_SELECT_ONLY && NT_SUCCESS(status)) {
            ULONG value = record->Value;
            miniport->PersistSetting(wide, &value, sizeof(value));
        }
        return STATUS_SUCCESS;
    }
    Request->ValueSize = 0;
    NTSTATUS status = WideSettingName(selection, wide, sizeof(wide));
    miniport->UnlockClients();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG value = 0;
    status = miniport->ReadSetting(wide, &value, sizeof(value));
    if (NT_SUCCESS(status)) {
        record->Value = value;
        Request->ValueSize = sizeof(NAMED_VALUE_RECORD);
    }
    return status;
}

NTSTATUS PropUserValue(PPCPROPERTY_REQUEST Request) {
    return NamedValue(Request, FALSE);
}

NTSTATUS PropUserValueRead(PPCPROPERTY_REQUEST Request) {
    return NamedValue(Request, TRUE);
}

// ---------------------------------------------------------------- karaoke chain

// The set of every chain request is checked before anything else.
NTSTATUS EnterChain(PPCPROPERTY_REQUEST Request, ULONG MinimumSize, CAnalogMiniport** Miniport, ULONG* RequestVerb) {
    if (Request->PropertyItem == NULL || Request->PropertyItem->Set == NULL ||
        !IsEqualGUIDAligned(*Request->PropertyItem->Set, KSPROPSETID_LxAudio)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Enter(Request, MinimumSize, Miniport, RequestVerb);
}

NTSTATUS PropFilter(PPCPROPERTY_REQUEST Request) {
    CAnalogMiniport* miniport;
    ULONG verb;
    NTSTATUS status = EnterChain(Request, 2 * sizeof(ULONG), &miniport, &verb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const BOOLEAN highPass = Request->PropertyItem->Id == 1200;
    const ULONG code = (highPass ? CONTROL_GET_HPF : CONTROL_GET_LPF) + (verb == VerbSet ? 1 : 0);
    return miniport->Control(code, Request->Value, 2 * sizeof(ULONG));
}

NTSTATUS PropPeq(PPCPROPERTY_REQUEST Request) {
    const ULONG id = Request->PropertyItem->Id;
    static const ULONG kMinimum[6] = {sizeof(KARAOKE_EQ), 40, 40, 40, 1, 12};
    CAnalogMiniport* miniport;
    ULONG verb;
    NTSTATUS status = EnterChain(Request, id >= 1400 && id <= 1405 ? kMinimum[id - 1400] : MAXULONG, &miniport, &verb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KARAOKE_EQ eq;
    if (!NT_SUCCESS(miniport->Control(CONTROL_GET_EQ, &eq, sizeof(eq)))) {
        return STATUS_INVALID_PARAMETER;
    }
    const PUCHAR parts[4] = {reinterpret_cast<PUCHAR>(eq.Q), reinterpret_cast<PUCHAR>(eq.Frequency),
                             reinterpret_cast<PUCHAR>(eq.Gain), &eq.Bypass};
    if (verb == VerbGet) {
        switch (id) {
        case 1400:
            RtlCopyMemory(Request->Value, &eq, sizeof(eq));
            return STATUS_SUCCESS;
        case 1405:
            return STATUS_INVALID_PARAMETER;
        default:
            RtlCopyMemory(Request->Value, parts[id - 1401], id == 1404 ? 1 : 40);
            return STATUS_SUCCESS;
        }
    }
    switch (id) {
    case 1400: {
        PUCHAR value = Bytes(Request);
        const ULONG offsets[4] = {0, 40, 80, 120};
        for (ULONG i = 0; i < 4; ++i) {
            status = miniport->Control(CONTROL_SET_EQ_Q + i, value + offsets[i], i == 3 ? 1 : 40);
            if (status != STATUS_SUCCESS) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    case 1405:
        return miniport->Control(CONTROL_SET_EQ_VALUE, Request->Value, 12);
    default:
        return miniport->Control(CONTROL_SET_EQ_Q + (id - 1401), Request->Value, id == 1404 ? 1 : 40);
    }
}

// Dynamic boost (1500..1506, codes 54/55) and compressor (1600..1606, 56/57).
NTSTATUS PropDynamics(PPCPROPERTY_REQUEST Request) {
    const ULONG id = Request->PropertyItem->Id;
    const ULONG base = id >= 1600 ? 1600 : 1500;
    const ULONG field = id - base;
    const ULONG readCode = base == 1600 ? CONTROL_GET_COMPRESSOR : CONTROL_GET_DBOOST;
    CAnalogMiniport* miniport;
    ULONG verb;
    NTSTATUS status = EnterChain(Request, field == 0 ? 6 * sizeof(ULONG) : sizeof(ULONG), &miniport, &verb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A field set merges into the record it read; two clients' merges must
    // not interleave, or one would undo the other's field.
    miniport->LockChain();
    ULONG record[6];
    if (!NT_SUCCESS(miniport->Control(readCode, record, sizeof(record)))) {
        miniport->UnlockChain();
        return STATUS_INVALID_PARAMETER;
    }
    if (verb == VerbGet) {
        miniport->UnlockChain();
        if (field == 0) {
            RtlCopyMemory(Request->Value, record, sizeof(record));
        } else {
            Words(Request)[0] = record[field - 1];
        }
        return STATUS_SUCCESS;
    }
    if (field == 0) {
        RtlCopyMemory(record, Request->Value, sizeof(record));
    } else {
        record[field - 1] = Words(Request)[0];
    }
    status = miniport->Control(readCode + 1, record, sizeof(record));
    miniport->UnlockChain();
    return status;
}

// ---------------------------------------------------------------- the table

#define GS (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET)
#define G  PCPROPERTY_ITEM_FLAG_GET
#define S  PCPROPERTY_ITEM_FLAG_SET
#define LX &KSPROPSETID_LxAudio

const PCPROPERTY_ITEM kLxAudioProperties[] = {
    {LX, 2, GS, PropSpdifOut},
    {LX, 105, GS, PropOutputFormat},
    {LX, 3, GS, PropFxParam},
    {LX, 4, GS, PropSpeaker},
    {LX, 5, GS, PropReverb},
    {LX, 1, G, PropDeviceInfo},
    {LX, 6, S, PropSpeakerApply},
    {LX, 10, GS, Prop3D},
    {LX, 9, GS, PropEq},
    {LX, 11, G, PropInterfaceVersion},
    {LX, 12, G, PropOemFlags},
    {LX, 17, G, PropFeatures},
    {LX, 16, GS, PropKaraoke},
    {LX, 24, GS, PropFxParam},
    {LX, 112, GS, PropFxParam},
    {LX, 29, GS, PropPl2x},
    {LX, 30, GS, PropDolbyHeadphone},
    {LX, 31, GS, PropDolbyVirtualSpeaker},
    {LX, 32, GS, PropBass},
    {LX, 25, G, PropFxParam},
    {LX, 26, G, PropFxParam},
    {LX, 28, G, PropFxParam},
    {LX, 27, GS, PropFxParam},
    {LX, 33, GS, Prop3DEngine},
    {LX, 34, GS, PropMultiStreaming},
    {LX, 35, GS, PropChannelSwap},
    {LX, 45, G, PropJackStatus},
    // The record-source callbacks take the selection on a set of 44.
    {LX, 44, GS, PropFxParam},
    {LX, 42, G, PropFxParam},
    {LX, 43, GS, PropFxParam},
    {LX, 40, GS, PropFrontHeadphone},
    {LX, 51, GS, PropRolloff},
    {LX, 41, GS, PropFxParam},
    {LX, 38, GS, PropFxParam},
    {LX, 36, GS, PropFxParam},
    {LX, 48, GS, PropVersion},
    {LX, 100, GS, PropFxParam},
    {LX, 37, GS, PropUserValueRead},
    {LX, 109, GS, PropEvent},
    {LX, 106, GS, PropUserValue},
    {LX, 49, GS, PropPanelConfig},
    {LX, 129, GS, PropFrontPanelType},
    {LX, 61, GS, PropHwCaps},
    {LX, 64, GS, PropFxParam},
    {LX, 90, GS, PropSpdifInFormat},
    {LX, 104, G, PropChannelConfigMask},
    {LX, 110, S, PropStreamConfig},
    {LX, 107, G, PropHeadphonePlugged},
    {LX, 114, GS, PropHdmi},
    {LX, 128, GS, PropFirmwareBlock},
    {LX, 115, GS, PropUart},
    {LX, 118, GS, PropHpImpedance},
    {LX, 1200, GS, PropFilter},
    {LX, 1300, GS, PropFilter},
    {LX, 1400, GS, PropPeq},
    {LX, 1401, GS, PropPeq},
    {LX, 1402, GS, PropPeq},
    {LX, 1403, GS, PropPeq},
    {LX, 1404, GS, PropPeq},
    {LX, 1405, GS, PropPeq},
    {LX, 1500, GS, PropDynamics},
    {LX, 1501, GS, PropDynamics},
    {LX, 1503, GS, PropDynamics},
    {LX, 1504, GS, PropDynamics},
    {LX, 1505, GS, PropDynamics},
    {LX, 1502, GS, PropDynamics},
    {LX, 1506, GS, PropDynamics},
    {LX, 1600, GS, PropDynamics},
    {LX, 1601, GS, PropDynamics},
    {LX, 1603, GS, PropDynamics},
    {LX, 1604, GS, PropDynamics},
    {LX, 1605, GS, PropDynamics},
    {LX, 1602, GS, PropDynamics},
    {LX, 1606, GS, PropDynamics},
    {&KSPROPSETID_Jack, 1, G | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, AnalogJackDescriptionHandler},
    {&KSPROPSETID_Jack, 2, G | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, AnalogJackDescriptionHandler},
    {LX, 120, GS, PropVirtMode},
};

#undef GS
#undef G
#undef S
#undef LX

}  // namespace

DEFINE_PCAUTOMATION_TABLE_PROP(g_LxAudioAutomation, kLxAudioProperties);
