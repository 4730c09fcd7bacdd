// The property accessor family.
#include "accessors/accessors.h"

#include "identification/identification.h"
#include "transport/ksrecord.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// A u32 field: read by GET, written by read-modify-write.
template <ULONG Size>
BOOL AccessField(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG offset, BOOL write, ULONG* value) {
    if (value == nullptr) {
        return FALSE;
    }
    return KsAccessField<Size>(set, record, id, offset, write, value);
}

// The equalizer presets in tenths of a decibel.
constexpr int kEqPresetTenths[kEqPresets][kEqBands] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {112, 72, 28, 0, 0, -56, -100, -96, -16, -16},
    {52, 20, 0, -100, -48, -4, 56, 96, 116, 112},
    {-96, -108, -120, -60, 24, 76, 128, 132, 108, 140},
    {-60, 0, 44, 76, 92, 88, 48, 28, 24, 8},
    {60, 28, -80, -120, -44, 32, 80, 104, 100, 68},
    {52, 48, 20, -20, -76, -116, -44, 0, 44, 88},
    {-84, 60, 0, 80, -80, 96, -16, 128, 84, 8},
    {124, 72, -28, 44, 132, 80, 28, -28, 80, 116},
    {-128, -92, -40, 20, 76, 116, 24, -112, -20, 84},
    {0, 72, -8, -68, -124, -76, 0, 104, 44, -52},
    {-132, -80, 0, 56, 140, 44, -36, -72, -80, -96},
};

// The 3D-engine record last read, per device path.
std::mutex g_engineLock;
std::map<std::string, KsRecord<40>> g_lastEngineRecord;

constexpr ULONG kStereo = 4;
constexpr ULONG kStereoWide = 0x140004;
constexpr ULONG kNoSpeakerSwitch = 255;

}  // namespace

LONG EqPresetGain(ULONG row, int band) {
    // The table's decibels times 65536, truncated toward zero.
    return static_cast<LONG>(kEqPresetTenths[row][band] / 10.0 * 65536.0);
}

BOOL AccessReverbEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, BOOL* enable) {
    if (enable == nullptr) {
        return FALSE;
    }
    if (write) {
        BOOL on = *enable;
        return KsReadModifyWrite<8>(set, record, KSPROPERTY_LXAUDIO_REVERB, [on](KsRecord<8>& r) {
            if (!on) {
                r.Put<ULONG>(0, kReverbOff);
            } else if (r.Get<ULONG>(0) == kReverbOff) {
                r.Put<ULONG>(0, 0);
            }
        });
    }
    KsRecord<8> r;
    if (!r.Read(set, record, KSPROPERTY_LXAUDIO_REVERB)) {
        return FALSE;
    }
    *enable = r.Get<ULONG>(0) != kReverbOff;
    return TRUE;
}

BOOL AccessReverbEnvironment(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG* environment) {
    if (environment == nullptr || (write && *environment < 0)) {
        return FALSE;
    }
    return AccessField<8>(set, record, KSPROPERTY_LXAUDIO_REVERB, 0, write, reinterpret_cast<ULONG*>(environment));
}

BOOL AccessReverbRoomSize(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG* roomSize) {
    if (roomSize == nullptr || (write && *roomSize < 0)) {
        return FALSE;
    }
    return AccessField<8>(set, record, KSPROPERTY_LXAUDIO_REVERB, 4, write, reinterpret_cast<ULONG*>(roomSize));
}

BOOL AccessEqEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable) {
    constexpr ULONG kEnableSelector = 10;
    if (enable == nullptr) {
        return FALSE;
    }
    KsRecord<8> r;
    if (write) {
        r.Put<ULONG>(0, kEnableSelector);
        r.bytes[4] = static_cast<BYTE>(*enable);
        return r.Write(set, record, KSPROPERTY_LXAUDIO_EQ);
    }
    if (!KsSelectorRead(set, record, KSPROPERTY_LXAUDIO_EQ, kEnableSelector, r.bytes, 8)) {
        return FALSE;
    }
    *enable = r.bytes[4];
    return TRUE;
}

BOOL ApplyEqPreset(REFGUID set, const LxDevicePathRecord* record, ULONG row) {
    if (row >= kEqPresets) {
        return FALSE;
    }
    for (int band = 0; band < kEqBands; ++band) {
        KsRecord<8> r;
        r.Put<ULONG>(0, band);
        r.Put<LONG>(4, EqPresetGain(row, band));
        if (!r.Write(set, record, KSPROPERTY_LXAUDIO_EQ)) {
            break;
        }
    }
    return TRUE;
}

BOOL AccessEqBands(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG bands[kEqBands]) {
    if (bands == nullptr) {
        return FALSE;
    }
    if (write) {
        for (int band = 0; band < kEqBands; ++band) {
            KsRecord<8> r;
            r.Put<ULONG>(0, band);
            r.Put<LONG>(4, bands[band]);
            if (!r.Write(set, record, KSPROPERTY_LXAUDIO_EQ)) {
                return FALSE;
            }
        }
        return TRUE;
    }
    int read = 0;
    for (int band = 0; band < kEqBands; ++band) {
        bands[band] = 0;
        KsRecord<8> r;
        if (KsSelectorRead(set, record, KSPROPERTY_LXAUDIO_EQ, band, r.bytes, 8)) {
            bands[band] = r.Get<LONG>(4);
            ++read;
        }
    }
    return read == kEqBands;
}

BOOL GetEqPreset(REFGUID set, const LxDevicePathRecord* record, ULONG* row) {
    LONG bands[kEqBands];
    if (row == nullptr || !AccessEqBands(set, record, FALSE, bands)) {
        return FALSE;
    }
    *row = kEqCustomPreset;
    for (ULONG preset = 0; preset < kEqPresets; ++preset) {
        int band = 0;
        while (band < kEqBands && bands[band] == EqPresetGain(preset, band)) {
            ++band;
        }
        if (band == kEqBands) {
            *row = preset;
            break;
        }
    }
    return TRUE;
}

BOOL Get3DEngineRecord(REFGUID set, const LxDevicePathRecord* record, BYTE out[40]) {
    KsRecord<40> r;
    if (out == nullptr || record == nullptr || !r.Read(set, record, KSPROPERTY_LXAUDIO_3D_ENGINE)) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(g_engineLock);
        g_lastEngineRecord[record->DevicePath] = r;
    }
    std::memcpy(out, r.bytes, 40);
    return TRUE;
}

BOOL Access3DEngineFirstValue(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value) {
    if (value == nullptr || record == nullptr) {
        return FALSE;
    }
    if (!write) {
        BYTE bytes[40];
        if (!Get3DEngineRecord(set, record, bytes)) {
            return FALSE;
        }
        std::memcpy(value, bytes, sizeof(*value));
        return TRUE;
    }
    KsRecord<40> r;
    {
        std::lock_guard<std::mutex> guard(g_engineLock);
        auto last = g_lastEngineRecord.find(record->DevicePath);
        if (last != g_lastEngineRecord.end()) {
            r = last->second;
        }
    }
    r.Put<ULONG>(0, *value);
    if (!r.Write(set, record, KSPROPERTY_LXAUDIO_3D_ENGINE)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_engineLock);
    g_lastEngineRecord[record->DevicePath] = r;
    return TRUE;
}

BOOL IsSpdifOutputSupported(REFGUID set, const LxDevicePathRecord* record, ULONG mask) {
    KsRecord<12> r;
    return r.Read(set, record, KSPROPERTY_LXAUDIO_SPDIF_OUT) && (mask & r.bytes[1]) == 0 && (mask & r.bytes[2]) == 0;
}

BOOL IsSpdifInputSupported(REFGUID set, const LxDevicePathRecord* record, ULONG mask) {
    KsRecord<12> r;
    return r.Read(set, record, KSPROPERTY_LXAUDIO_SPDIF_OUT) && (mask & r.bytes[5]) == 0 && (mask & r.bytes[6]) == 0;
}

namespace {

BOOL AccessSpdifByte(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* code) {
    if (code == nullptr) {
        return FALSE;
    }
    if (write) {
        // A code the board's output cannot carry is refused before any change.
        if (!IsSpdifOutputSupported(set, record, *code)) {
            return FALSE;
        }
        BYTE value = static_cast<BYTE>(*code);
        return KsReadModifyWrite<12>(set, record, KSPROPERTY_LXAUDIO_SPDIF_OUT,
                                     [&](KsRecord<12>& r) { r.bytes[offset] = value; });
    }
    KsRecord<12> r;
    if (!r.Read(set, record, KSPROPERTY_LXAUDIO_SPDIF_OUT)) {
        return FALSE;
    }
    *code = r.bytes[offset];
    return TRUE;
}

}  // namespace

BOOL AccessSpdifOutput(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* code) {
    return AccessSpdifByte(set, record, 0, write, code);
}

BOOL AccessSpdifInput(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* code) {
    return AccessSpdifByte(set, record, 4, write, code);
}

BOOL GetDigitalOutState(REFGUID set, const LxDevicePathRecord* record, BOOL* passThrough, ULONG* rate,
                        ULONG* channels) {
    if (passThrough == nullptr || rate == nullptr || channels == nullptr) {
        return FALSE;
    }
    KsRecord<12> spdif;
    BOOL ok = spdif.Read(set, record, KSPROPERTY_LXAUDIO_SPDIF_OUT);
    if (ok) {
        BYTE code = spdif.bytes[0];
        *passThrough = code == 16 || code == 32;
        if (!*passThrough) {
            *rate = code == 2 ? 44100 : 48000;
        }
    }
    ULONG config = 0;
    GetSpeakerConfig(set, record, &config);
    *channels = config == 3 || config == 5 ? 4 : config == 6 ? 6 : 2;
    return ok;
}

BOOL AccessOutputFormat(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* rate) {
    return AccessField<8>(set, record, KSPROPERTY_LXAUDIO_OUTPUT_FORMAT, 0, write, rate);
}

BOOL AccessChannelLevel(REFGUID set, const LxDevicePathRecord* record, int channel, BOOL write, LONG* level) {
    if (level == nullptr || channel < 0 || channel >= 10) {
        return FALSE;
    }
    ULONG offset = static_cast<ULONG>(channel) * 4;
    if (write) {
        LONG fixed = static_cast<LONG>(static_cast<ULONG>(*level) << 16);
        return KsReadModifyWrite<40>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_3,
                                     [&](KsRecord<40>& r) { r.Put<LONG>(offset, fixed); });
    }
    KsRecord<40> r;
    if (!r.Read(set, record, KSPROPERTY_LXAUDIO_FXPARAM_3)) {
        return FALSE;
    }
    *level = r.Get<LONG>(offset) / 65536;
    return TRUE;
}

ULONG SpeakerConfigForApply(ULONG config) {
    return (config & 0xFF) == kStereo ? kStereoWide : config;
}

BOOL ApplySpeakerConfig(REFGUID set, const LxDevicePathRecord* record, ULONG config) {
    KsRecord<12> r;
    r.Put<ULONG>(0, 1);
    r.Put<ULONG>(4, SpeakerConfigForApply(config));
    return r.Write(set, record, KSPROPERTY_LXAUDIO_SPEAKER_APPLY);
}

BOOL GetSpeakerConfig(REFGUID set, const LxDevicePathRecord* record, ULONG* config) {
    return AccessField<12>(set, record, KSPROPERTY_LXAUDIO_SPEAKER, 4, FALSE, config);
}

BOOL SetSpeakerConfig(REFGUID set, const LxDevicePathRecord* record, ULONG config) {
    if (config == 0 || !ApplySpeakerConfig(set, record, config)) {
        return FALSE;
    }
    KsRecord<12> r;
    if (!r.Read(set, record, KSPROPERTY_LXAUDIO_SPEAKER)) {
        return FALSE;
    }
    if (r.Get<ULONG>(4) == config) {
        return TRUE;
    }
    r.Put<ULONG>(4, config);
    if (!r.Write(set, record, KSPROPERTY_LXAUDIO_SPEAKER)) {
        return FALSE;
    }
    SetSystemSpeakerConfig(config);
    return TRUE;
}

BOOL AccessSpeakerSwitch(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value) {
    if (value == nullptr) {
        return FALSE;
    }
    if (write) {
        BYTE byte = static_cast<BYTE>(*value);
        return KsReadModifyWrite<12>(set, record, KSPROPERTY_LXAUDIO_SPEAKER,
                                     [&](KsRecord<12>& r) { r.bytes[8] = byte; });
    }
    KsRecord<12> r;
    if (!r.Read(set, record, KSPROPERTY_LXAUDIO_SPEAKER) || r.bytes[8] == kNoSpeakerSwitch) {
        return FALSE;
    }
    *value = r.bytes[8];
    return TRUE;
}

BOOL AccessChannelSwapByte(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value) {
    if (value == nullptr || offset >= 6) {
        return FALSE;
    }
    if (write) {
        BYTE byte = static_cast<BYTE>(*value);
        return KsReadModifyWrite<6>(set, record, KSPROPERTY_LXAUDIO_CHANNEL_SWAP,
                                    [&](KsRecord<6>& r) { r.bytes[offset] = byte; });
    }
    KsRecord<6> r;
    if (!r.Read(set, record, KSPROPERTY_LXAUDIO_CHANNEL_SWAP)) {
        return FALSE;
    }
    *value = r.bytes[offset];
    return TRUE;
}

BOOL AccessSpeakerPosition(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, float xyz[3]) {
    if (xyz == nullptr || (selector >= 8 && selector != 9)) {
        return FALSE;
    }
    KsRecord<20> r;
    if (write) {
        for (int i = 0; i < 3; ++i) {
            // NaN fails the test too.
            if (!(std::fabs(xyz[i]) <= 1.0f)) {
                return FALSE;
            }
        }
        r.Put<ULONG>(0, selector);
        std::memcpy(r.bytes + 8, xyz, 12);
        return r.Write(set, record, KSPROPERTY_LXAUDIO_3D);
    }
    if (!KsSelectorRead(set, record, KSPROPERTY_LXAUDIO_3D, selector, r.bytes, 20)) {
        return FALSE;
    }
    std::memcpy(xyz, r.bytes + 8, 12);
    return TRUE;
}

BOOL AccessBassEnhancement(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value) {
    if (offset != 0 && offset != 16) {
        return FALSE;
    }
    return AccessField<20>(set, record, KSPROPERTY_LXAUDIO_BASS_MANAGEMENT, offset, write, value);
}

BOOL AccessSmartVolume(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value) {
    return AccessField<4>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_64, 0, write, value);
}

namespace {

constexpr ULONG KSPROPERTY_LXAUDIO_KERNLIB_HEADPHONE = 62;
constexpr ULONG KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER = 63;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_100 = 100;
constexpr ULONG KSPROPERTY_LXAUDIO_MIC_ARRAY = 103;
constexpr ULONG KSPROPERTY_LXAUDIO_HIFI_MODE = 108;
constexpr ULONG KSPROPERTY_LXAUDIO_MIC_PROCESSING = 111;
constexpr ULONG kGlobal3D = 8;
constexpr ULONG kHeadphones = 1;

// Property 10: {selector, type, value} with the value at offset 8.
template <typename T>
BOOL Access3DValue(REFGUID set, const LxDevicePathRecord* record, ULONG selector, ULONG type, BOOL write, T* value) {
    if (value == nullptr) {
        return FALSE;
    }
    KsRecord<20> r;
    r.Put<ULONG>(4, type);
    if (write) {
        r.Put<ULONG>(0, selector);
        r.Put<T>(8, *value);
        return r.Write(set, record, KSPROPERTY_LXAUDIO_3D);
    }
    if (!KsSelectorRead(set, record, KSPROPERTY_LXAUDIO_3D, selector, r.bytes, 20)) {
        return FALSE;
    }
    *value = r.Get<T>(8);
    return TRUE;
}

// A plain GET, or a GET that must succeed before the SET of the new value.
template <ULONG Size>
BOOL AccessCheckedWhole(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* value) {
    return AccessField<Size>(set, record, id, 0, write, value);
}

}  // namespace

BOOL AccessBassNodeValue(REFGUID set, const LxDevicePathRecord* record, ULONG selector, ULONG offset, BOOL write,
                         ULONG* value) {
    if (value == nullptr || (offset != 8 && offset != 12)) {
        return FALSE;
    }
    KsRecord<16> r;
    if (write) {
        r.Put<ULONG>(0, selector);
        r.Put<ULONG>(offset, *value);
        return r.Write(set, record, KSPROPERTY_LXAUDIO_FXPARAM_36);
    }
    r.Put<ULONG>(4, 1);
    if (!KsSelectorRead(set, record, KSPROPERTY_LXAUDIO_FXPARAM_36, selector, r.bytes, 16)) {
        return FALSE;
    }
    *value = r.Get<ULONG>(offset);
    return TRUE;
}

BOOL AccessSpeakerParameter(REFGUID set, const LxDevicePathRecord* record, ULONG speaker, BOOL write, ULONG* value) {
    return speaker < 8 && Access3DValue<ULONG>(set, record, speaker, 2, write, value);
}

BOOL AccessVirtualDistance(REFGUID set, const LxDevicePathRecord* record, BOOL write, float* distance) {
    return Access3DValue<float>(set, record, kGlobal3D, 4, write, distance);
}

BOOL AccessVirtualSpeakerMode(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* mode) {
    return Access3DValue<ULONG>(set, record, kGlobal3D, 5, write, mode);
}

BOOL AccessVirtualSpeakerEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable) {
    if (enable == nullptr) {
        return FALSE;
    }
    if (!write) {
        BYTE byte = 0;
        if (!Access3DValue<BYTE>(set, record, kGlobal3D, 3, FALSE, &byte)) {
            return FALSE;
        }
        *enable = byte;
        return TRUE;
    }
    BYTE byte = static_cast<BYTE>(*enable);
    BOOL ok = Access3DValue<BYTE>(set, record, kGlobal3D, 3, TRUE, &byte);
    ULONG mirrored = byte;
    return AccessChannelSwapByte(set, record, 1, TRUE, &mirrored) && ok;
}

BOOL AccessKernLibHeadphoneEnable(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable) {
    if (write) {
        // Only while the speakers are headphones, or nothing says otherwise.
        ULONG config = 0;
        if (GetSpeakerConfig(set, record, &config) && config != kHeadphones) {
            return FALSE;
        }
    }
    return AccessField<8>(set, record, KSPROPERTY_LXAUDIO_KERNLIB_HEADPHONE, 0, write, enable);
}

BOOL AccessKernLibHeadphoneMode(REFGUID set, const LxDevicePathRecord* record, BOOL write, LONG* mode) {
    if (mode == nullptr || (write && *mode < 0)) {
        return FALSE;
    }
    return AccessField<8>(set, record, KSPROPERTY_LXAUDIO_KERNLIB_HEADPHONE, 4, write, reinterpret_cast<ULONG*>(mode));
}

BOOL AccessKernLibVirtualSpeaker(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write,
                                 ULONG* value) {
    if (offset != 0 && offset != 4) {
        return FALSE;
    }
    return AccessField<8>(set, record, KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER, offset, write, value);
}

BOOL SetMicrophoneProcessing(REFGUID set, const LxDevicePathRecord* record, ULONG value) {
    if (value == 0) {
        // Off only when neither echo cancellation nor the array still needs it.
        KsRecord<4> array;
        ULONG arrayOn = array.Read(set, record, KSPROPERTY_LXAUDIO_MIC_ARRAY) ? array.Get<ULONG>(0) : 0;
        KsRecord<40> echo;
        if (!echo.Read(set, record, KSPROPERTY_LXAUDIO_FXPARAM_100)) {
            return FALSE;
        }
        if (arrayOn != 0 || echo.Get<ULONG>(8) != 0) {
            return TRUE;
        }
    }
    KsRecord<4> r;
    r.Put<ULONG>(0, value);
    r.Write(set, record, KSPROPERTY_LXAUDIO_MIC_PROCESSING);
    return TRUE;
}

BOOL AccessEchoCancellation(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable) {
    if (!AccessField<40>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_100, 8, write, enable)) {
        return FALSE;
    }
    return write ? SetMicrophoneProcessing(set, record, *enable) : TRUE;
}

BOOL AccessMicrophoneArray(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* enable) {
    if (enable == nullptr) {
        return FALSE;
    }
    KsRecord<4> r;
    if (!write) {
        if (!r.Read(set, record, KSPROPERTY_LXAUDIO_MIC_ARRAY)) {
            return FALSE;
        }
        *enable = r.Get<ULONG>(0);
        return TRUE;
    }
    r.Put<ULONG>(0, *enable);
    if (!r.Write(set, record, KSPROPERTY_LXAUDIO_MIC_ARRAY)) {
        return FALSE;
    }
    return SetMicrophoneProcessing(set, record, *enable);
}

BOOL AccessHifiMode(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* mode) {
    return AccessCheckedWhole<4>(set, record, KSPROPERTY_LXAUDIO_HIFI_MODE, write, mode);
}
