// The playback tone and room features: equalizer and its presets, the bass
// boost built on it, bass enhancement, flexible bass, room effect, smart
// volume, the volume notice and the 3D rolloff factor.
#include "accessors/accessors.h"
#include "features/hub.h"
#include "transport/ksrecord.h"

#include <algorithm>

namespace {

constexpr ULONG KSPROPERTY_LXAUDIO_ROLLOFF = 51;
constexpr ULONG KSPROPERTY_LXAUDIO_STREAM_CONFIG = 110;
// The global entry comes directly after the channel selectors 0 to 7. The channel bound of 8 is
// therefore exact: one more would let a speaker size call reach the enable.
constexpr ULONG kGlobalBass = 8;
constexpr LONG kBassChannels = 8;

// Devices whose drivers do not keep the equalizer state: it lives in the
// driver's named values instead.
constexpr GUID kNamedValueSets[] = {LxGuid("96b15267-ab70-4502-9e5f-f297ed55ef06"),
                                    LxGuid("b5920086-9b85-49ef-80f4-89a9ef9740b2")};

// About -12 dB on band 0 and +12 dB on band 2.
constexpr LONG kBassCurve[kEqBands] = {-786420, 0, 786420, 0, 0, 0, 0, 0, 0, 0};

// A named value; when it cannot be read it is created as 0.
ULONG ReadOrCreate(REFGUID set, const LxDevicePathRecord* record, const char* name) {
    ULONG value = 0;
    // A failed read may have altered the variable, so it is cleared again before being stored. The
    // result of that write is ignored and 0 is returned either way, so callers cannot tell a
    // missing value from a stored 0.
    if (!AccessDriverValue(set, record, FALSE, name, &value)) {
        value = 0;
        AccessDriverValue(set, record, TRUE, name, &value);
    }
    return value;
}

// Works in one of two ways, fixed at construction. Most calls go straight to the driver's
// equalizer, but for the listed property sets the named values EQEnable and EQMode hold the state
// and the device is made to follow them.
class CLxEqualizer : public TLxFeature<ILxEqualizer, IID_ILxEqualizer> {
public:
    CLxEqualizer(CLxAudio* hub, int row, const LxFeatureContext& context) : TLxFeature(hub, row, context) {
        for (const GUID& set : kNamedValueSets) {
            // Once one set has matched, the left side stays true and the remaining comparison is
            // skipped.
            m_bNamedValues = m_bNamedValues || IsEqualIID16(&Set(), &set);
        }
    }

    // For the named-value devices this getter also writes: it creates EQEnable as 0 when it is
    // missing and pushes the stored value into the device's switch. Other devices are simply read.
    HRESULT STDMETHODCALLTYPE GetEQEnable(ULONG* enable) override {
        if (enable == nullptr) {
            return E_FAIL;
        }
        if (!m_bNamedValues) {
            return HrFrom(AccessEqEnable(Set(), Record(), FALSE, enable));
        }
        ULONG stored = ReadOrCreate(Set(), Record(), "EQEnable");
        // The result is ignored because the stored value is the answer; the caller gets S_OK even
        // when the device does not accept it.
        AccessEqEnable(Set(), Record(), TRUE, &stored);
        *enable = stored;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEQEnable(ULONG enable) override {
        // The device is switched first, so when it refuses, the stored EQEnable keeps its old
        // value and no message is sent.
        if (!AccessEqEnable(Set(), Record(), TRUE, &enable)) {
            return E_FAIL;
        }
        if (m_bNamedValues) {
            AccessDriverValue(Set(), Record(), TRUE, "EQEnable", &enable);
            ULONG preset = 0;
            // Switching on applies the stored preset again, as these drivers do not keep it. When
            // no EQMode was ever stored the read fails and the bands are left alone.
            if (enable != 0 && AccessDriverValue(Set(), Record(), FALSE, "EQMode", &preset)) {
                ApplyEqPreset(Set(), Record(), preset);
            }
            ULONG bass = 0;
            AccessDriverValue(Set(), Record(), FALSE, "BassEnable", &bass);
        }
        Broadcast(MSG_EQUALIZER_NOTIFICATION);
        return S_OK;
    }
    // Unlike EQEnable, a missing EQMode is not created: the call fails until SetEQMode has stored
    // one.
    HRESULT STDMETHODCALLTYPE GetEQMode(ULONG* preset) override {
        if (preset == nullptr) {
            return E_FAIL;
        }
        if (m_bNamedValues) {
            return HrFrom(AccessDriverValue(Set(), Record(), FALSE, "EQMode", preset));
        }
        return HrFrom(GetEqPreset(Set(), Record(), preset));
    }
    HRESULT STDMETHODCALLTYPE SetEQMode(ULONG preset) override {
        // Valid presets run from 0 to kEqPresets - 1. The argument is unsigned, so a negative
        // number passed by a client arrives as a large value and is refused too.
        if (preset >= kEqPresets) {
            return E_FAIL;
        }
        ApplyEqPreset(Set(), Record(), preset);
        if (m_bNamedValues) {
            // Stored so that SetEQEnable can apply it again later and GetEQMode can report it.
            AccessDriverValue(Set(), Record(), TRUE, "EQMode", &preset);
        }
        Broadcast(MSG_EQUALIZER_NOTIFICATION);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEQBands(LONG bands[10]) override {
        return HrFrom(bands != nullptr && AccessEqBands(Set(), Record(), FALSE, bands));
    }
    HRESULT STDMETHODCALLTYPE SetEQBands(const LONG bands[10]) override {
        if (bands == nullptr) {
            return E_FAIL;
        }
        // The accessor takes a writable pointer because it serves both directions, so the caller's
        // const array is copied. kEqBands values are read from it, and a stored EQMode is left
        // unchanged.
        LONG copy[kEqBands];
        std::copy(bands, bands + kEqBands, copy);
        if (!AccessEqBands(Set(), Record(), TRUE, copy)) {
            return E_FAIL;
        }
        Broadcast(MSG_EQUALIZER_NOTIFICATION);
        return S_OK;
    }

protected:
    // Always offered; where the state lives in named values, the device's
    // switch is first brought in line with the stored one.
    BOOL Probe() override {
        if (m_bNamedValues) {
            ULONG scratch = 0;
            // Called for its side effect on the device switch; the value and result are not used.
            GetEQEnable(&scratch);
        }
        return TRUE;
    }

private:
    BOOL m_bNamedValues = FALSE;
};

// Has no hardware switch of its own: it borrows the equalizer's switch and bands and records its
// state in the named value BassEnable, on every device and not just the named-value sets.
class CLxBass : public TLxFeature<ILxBass, IID_ILxBass> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE GetBassEnable(ULONG* enable) override {
        if (enable == nullptr) {
            return E_FAIL;
        }
        *enable = ReadOrCreate(Set(), Record(), "BassEnable");
        return S_OK;
    }
    // Switching on turns the equalizer on, stores BassEnable, loads the bass curve and stores
    // EQEnable as 0. Switching off turns the equalizer off and stores BassEnable as 0, but leaves
    // the bands and EQEnable alone.
    HRESULT STDMETHODCALLTYPE SetBassEnable(ULONG enable) override {
        if (!AccessEqEnable(Set(), Record(), TRUE, &enable)) {
            return E_FAIL;
        }
        AccessDriverValue(Set(), Record(), TRUE, "BassEnable", &enable);
        if (enable != 0) {
            LONG curve[kEqBands];
            // The accessor needs a writable array, so the constant curve is copied.
            std::copy(kBassCurve, kBassCurve + kEqBands, curve);
            AccessEqBands(Set(), Record(), TRUE, curve);
            ULONG off = 0;
            // The equalizer's switch now serves the bass boost, so the stored equalizer state is
            // marked off.
            AccessDriverValue(Set(), Record(), TRUE, "EQEnable", &off);
        }
        return S_OK;
    }

protected:
    // The getter fails only for a null pointer, so this always succeeds; its lasting effect is
    // that BassEnable is created when missing.
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetBassEnable(&scratch));
    }
};

class CLxBassEnhancement : public TLxFeature<ILxBassEnhancement, IID_ILxBassEnhancement> {
public:
    using TLxFeature::TLxFeature;
    HRESULT STDMETHODCALLTYPE GetBassEnhancementEnable(ULONG* v) override { return Access(0, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetBassEnhancementEnable(ULONG v) override { return Access(0, TRUE, &v); }
    HRESULT STDMETHODCALLTYPE GetBassEnhancementParam(ULONG* v) override { return Access(16, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetBassEnhancementParam(ULONG v) override { return Access(16, TRUE, &v); }

private:
    // Shared by both directions. Setters pass the address of their own argument, so the null test
    // matters only for getters, and only a write is announced.
    HRESULT Access(ULONG offset, BOOL write, ULONG* value) {
        if (value == nullptr || !AccessBassEnhancement(Set(), Record(), offset, write, value)) {
            return E_FAIL;
        }
        if (write) {
            Broadcast(MSG_BASS_ENHANCEMENT_NOTIFICATION);
        }
        return S_OK;
    }
};

// The bass node (id 36) with sub-selector 0: selector 8 holds the enable and
// the crossover frequency, selector n the speaker size of channel n.
class CLxFlexBass : public TLxFeature<ILxFlexBass, IID_ILxFlexBass> {
public:
    using TLxFeature::TLxFeature;
    // In the record of selector 8, offset 8 is the enable and offset 12 the crossover. In a
    // channel's record, offset 8 is the speaker size, so the selector decides what that offset
    // means.
    HRESULT STDMETHODCALLTYPE GetFlexBassEnable(ULONG* v) override { return Access(kGlobalBass, 8, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetFlexBassEnable(ULONG v) override { return Access(kGlobalBass, 8, TRUE, &v); }
    HRESULT STDMETHODCALLTYPE GetCrossoverFrequency(ULONG* v) override { return Access(kGlobalBass, 12, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetCrossoverFrequency(ULONG v) override { return Access(kGlobalBass, 12, TRUE, &v); }
    // A channel outside 0-7 would reach the driver as another selector.
    HRESULT STDMETHODCALLTYPE GetSpeakerSize(LONG channel, ULONG* size) override {
        // Tested before the cast, since -1 would become 4294967295. Channel 8 would read the
        // global enable and return it as a size.
        if (channel < 0 || channel >= kBassChannels) {
            return E_FAIL;
        }
        return Access(static_cast<ULONG>(channel), 8, FALSE, size);
    }
    HRESULT STDMETHODCALLTYPE SetSpeakerSize(LONG channel, ULONG size) override {
        // Matters even more for writing: a size set for channel 8 would overwrite the enable of
        // the whole feature.
        if (channel < 0 || channel >= kBassChannels) {
            return E_FAIL;
        }
        return Access(static_cast<ULONG>(channel), 8, TRUE, &size);
    }

protected:
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetFlexBassEnable(&scratch));
    }

private:
    // Reads the record even for a write, so the neighbouring fields survive.
    // SetCrossoverFrequency(100) reads selector 8, puts 8 at offset 0 and 100 at offset 12, and
    // writes all 16 bytes back with the enable at offset 8 unchanged.
    HRESULT Access(ULONG selector, ULONG offset, BOOL write, ULONG* value) {
        KsRecord<16> r;
        if (value == nullptr ||
            !KsSelectorRead(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_36, selector, r.bytes, 16)) {
            return E_FAIL;
        }
        if (!write) {
            *value = r.Get<ULONG>(offset);
            return S_OK;
        }
        // Write() takes no selector argument, so the record itself must name its target in the
        // first dword.
        r.Put<ULONG>(0, selector);
        r.Put<ULONG>(offset, *value);
        if (!r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_36)) {
            return E_FAIL;
        }
        Broadcast(MSG_FLEX_BASS_NOTIFICATION);
        return S_OK;
    }
};

// Environment and size are passed through as signed values, while the enable is converted between
// the interface's ULONG and the accessor's BOOL.
class CLxRoomEffect : public TLxFeature<ILxRoomEffect, IID_ILxRoomEffect> {
public:
    using TLxFeature::TLxFeature;
    HRESULT STDMETHODCALLTYPE GetRoomEffectEnable(ULONG* enable) override {
        BOOL on = FALSE;
        if (enable == nullptr || !AccessReverbEnable(Set(), Record(), FALSE, &on)) {
            return E_FAIL;
        }
        *enable = on ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetRoomEffectEnable(ULONG enable) override {
        // Any nonzero value becomes TRUE: a client that sets 5 writes the same as one that sets 1,
        // and the getter returns only 0 or 1.
        BOOL on = enable != 0;
        return Posted(AccessReverbEnable(Set(), Record(), TRUE, &on));
    }
    HRESULT STDMETHODCALLTYPE GetEnvironment(LONG* v) override {
        return HrFrom(v != nullptr && AccessReverbEnvironment(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetEnvironment(LONG v) override {
        return Posted(AccessReverbEnvironment(Set(), Record(), TRUE, &v));
    }
    HRESULT STDMETHODCALLTYPE GetEnvironmentSize(LONG* v) override {
        return HrFrom(v != nullptr && AccessReverbRoomSize(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetEnvironmentSize(LONG v) override {
        return Posted(AccessReverbRoomSize(Set(), Record(), TRUE, &v));
    }

protected:
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetRoomEffectEnable(&scratch));
    }

private:
    // All three setters share one message, so no sub code is needed; a failed write returns before
    // the broadcast.
    HRESULT Posted(BOOL ok) {
        if (!ok) {
            return E_FAIL;
        }
        Broadcast(MSG_ROOM_EFFECT_NOTIFICATION);
        return S_OK;
    }
};

class CLxSmartVolume : public TLxFeature<ILxSmartVolume, IID_ILxSmartVolume> {
public:
    using TLxFeature::TLxFeature;
    HRESULT STDMETHODCALLTYPE GetSmartVolumeEnable(ULONG* v) override {
        return HrFrom(v != nullptr && AccessSmartVolume(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetSmartVolumeEnable(ULONG v) override {
        if (!AccessSmartVolume(Set(), Record(), TRUE, &v)) {
            return E_FAIL;
        }
        Broadcast(MSG_SMART_VOLUME_NOTIFICATION);
        return S_OK;
    }

protected:
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetSmartVolumeEnable(&scratch));
    }
};

// One-way: it sends values to the driver and has no getter to probe with, so Probe() is not
// overridden.
class CLxNotifyVolume : public TLxFeature<ILxNotifyVolume, IID_ILxNotifyVolume> {
public:
    using TLxFeature::TLxFeature;
    HRESULT STDMETHODCALLTYPE NotifyVolume(ULONG lineType, ULONG left, ULONG right, ULONG mute) override {
        if (Record() == nullptr) {
            return E_FAIL;
        }
        // Built from nothing instead of read first, because the four dwords at 0, 4, 8 and 12
        // cover all 16 bytes and no old content needs keeping.
        KsRecord<16> r;
        r.Put<ULONG>(0, lineType);
        r.Put<ULONG>(4, left);
        r.Put<ULONG>(8, right);
        r.Put<ULONG>(12, mute);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_STREAM_CONFIG));
    }
};

// The record is a single 4-byte float, so a write replaces it whole. The setter sends no
// broadcast.
class CLxRollOff : public TLxFeature<ILxRollOff, IID_ILxRollOff> {
public:
    using TLxFeature::TLxFeature;
    HRESULT STDMETHODCALLTYPE GetRollOffFactor(float* v) override {
        return HrFrom(v != nullptr && KsAccessField<4>(Set(), Record(), KSPROPERTY_LXAUDIO_ROLLOFF, 0, FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetRollOffFactor(float v) override {
        return HrFrom(KsAccessField<4>(Set(), Record(), KSPROPERTY_LXAUDIO_ROLLOFF, 0, TRUE, &v));
    }

protected:
    BOOL Probe() override {
        float scratch = 0;
        return SUCCEEDED(GetRollOffFactor(&scratch));
    }
};

struct FactoryRow {
    const IID* iid;
    LxFeatureFactory make;
};

// A new tone class needs a row here, or ToneFactory does not find its interface.
const FactoryRow kFactories[] = {
    {&IID_ILxEqualizer, MakeFeature<CLxEqualizer>},
    {&IID_ILxBass, MakeFeature<CLxBass>},
    {&IID_ILxBassEnhancement, MakeFeature<CLxBassEnhancement>},
    {&IID_ILxFlexBass, MakeFeature<CLxFlexBass>},
    {&IID_ILxRoomEffect, MakeFeature<CLxRoomEffect>},
    {&IID_ILxSmartVolume, MakeFeature<CLxSmartVolume>},
    {&IID_ILxNotifyVolume, MakeFeature<CLxNotifyVolume>},
    {&IID_ILxRollOff, MakeFeature<CLxRollOff>},
};

}  // namespace

// Linear search by id content that returns the matching maker without creating anything. It gives
// nullptr for ids outside this table, which the caller must check.
LxFeatureFactory ToneFactory(REFIID riid) {
    for (const FactoryRow& row : kFactories) {
        if (IsEqualIID16(&riid, row.iid)) {
            return row.make;
        }
    }
    return nullptr;
}
