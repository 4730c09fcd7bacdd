// The speaker feature (layout, channel levels, swaps, bass redirection) and
// the S/PDIF feature (digital output and input formats).
#include "accessors/accessors.h"
#include "features/hub.h"
#include "identification/identification.h"
#include "transport/ksrecord.h"

#include <cstring>

namespace {

// Serves two separate features, one for the speakers and one for the digital formats, each talking
// to the driver through the accessors and records. Setters that notify listeners do so after the
// driver has accepted the change, and a new layout or output format also arms a stream restart,
// whose result becomes the result of the call. The speaker class keeps one piece of state, the
// driver file name read at construction and used later to open DirectSound. The digital class
// keeps none and asks the driver for the current rate when it has to translate a PCM code.
constexpr ULONG KSPROPERTY_LXAUDIO_STATE_104 = 104;
constexpr ULONG KSPROPERTY_LXAUDIO_SPDIF_RECORD = 14;
constexpr ULONG kSelectorDriverFileName = 9;
// Bass values share one selector range: 0 to 7 are the channels and 8 is the global setting.
constexpr ULONG kGlobalBass = 8;
// Levels exist for channels 0 to 9, bass modes for 0 to 7, hence two separate limits.
constexpr LONG kChannelLevels = 10;
constexpr LONG kBassChannels = 8;
// Offsets in the channel-swap record.
constexpr ULONG kHeadphoneSwap = 0;
constexpr ULONG kMuteRear = 3;
constexpr ULONG kSideRearSwap = 4;
constexpr ULONG kByte5 = 5;
// Output-format code meaning PCM at the current sample rate.
constexpr ULONG kPcmAtRate = 256;

// These are the codes that SetOutputFormat derives from a rate: 1 for 48000, 2 for 44100, 64 for
// 96000 and 128 for 192000 hertz.
BOOL IsPcmCode(ULONG code) {
    return code == 1 || code == 2 || code == 64 || code == 128;
}

class CLxSpeaker : public TLxFeature<ILxSpeaker, IID_ILxSpeaker> {
public:
    // Reads the driver file name once. If that fails the member stays empty and SetSpeakerConfig
    // passes a null name to DirectSound; construction goes on either way.
    CLxSpeaker(CLxAudio* hub, int row, const LxFeatureContext& context) : TLxFeature(hub, row, context) {
        char text[64] = {};
        if (KsGetVersionText(Set(), Record(), kSelectorDriverFileName, text)) {
            CopyTextBounded(m_driverFile, sizeof(m_driverFile), text);
        }
    }

    // The leading :: is needed, because the member of the same name hides the free function.
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(ULONG* config) override {
        return HrFrom(config != nullptr && ::GetSpeakerConfig(Set(), Record(), config));
    }
    // Applies the layout, stores it in the speaker record, passes it to DirectSound, notifies and
    // arms the restart. A failure in the first two steps ends the call before anyone is notified.
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(ULONG config) override {
        if (config == 0 || !::ApplySpeakerConfig(Set(), Record(), config)) {
            return E_FAIL;
        }
        KsRecord<12> r;
        if (!r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_SPEAKER)) {
            return E_FAIL;
        }
        // The layout has been applied by now even if it equals the stored one; an equal value just
        // skips the write, the notification and the restart.
        if (r.Get<ULONG>(4) == config) {
            return S_OK;
        }
        r.Put<ULONG>(4, config);
        if (!r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_SPEAKER)) {
            return E_FAIL;
        }
        // The system's DirectSound learns the layout too; its failures do not count.
        if (OpenDirectSound(m_context.hwndNotify, m_driverFile[0] != '\0' ? m_driverFile : nullptr)) {
            SetDirectSoundSpeakerConfig(config);
        }
        // Runs whether or not the open succeeded.
        CloseDirectSound();
        Broadcast(MSG_DEVICE_STATE_NOTIFICATION);
        return LxArmStreamRestart(kRestartAfterSpeakers, Set(), Record());
    }
    HRESULT STDMETHODCALLTYPE GetChannelLevel(LONG channel, LONG* level) override {
        if (level == nullptr || channel < 0 || channel >= kChannelLevels) {
            return E_FAIL;
        }
        return HrFrom(AccessChannelLevel(Set(), Record(), channel, FALSE, level));
    }
    HRESULT STDMETHODCALLTYPE SetChannelLevel(LONG channel, LONG level) override {
        LONG fixed = 0;
        // The conversion serves as a range check: its result in fixed is not used, and the level
        // goes on in its original form.
        if (channel < 0 || channel >= kChannelLevels || !ToFixed16(level, &fixed) ||
            !AccessChannelLevel(Set(), Record(), channel, TRUE, &level)) {
            return E_FAIL;
        }
        Broadcast(MSG_SPEAKER_NOTIFICATION);
        return S_OK;
    }
    // Applies the layout and nothing more: no stored record, notification or restart, and no
    // refusal of 0, unlike SetSpeakerConfig.
    HRESULT STDMETHODCALLTYPE ApplySpeakerConfig(ULONG config) override {
        return HrFrom(::ApplySpeakerConfig(Set(), Record(), config));
    }
    HRESULT STDMETHODCALLTYPE GetChannelCapability(ULONG* value) override {
        return HrFrom(value != nullptr &&
                      KsPropertyGet(Set(), Record(), KSPROPERTY_LXAUDIO_STATE_104, value, sizeof(*value)));
    }
    // The swap and mute settings share one record, and the offset picks the byte. The getter
    // passes FALSE to read, the setter TRUE to write.
    HRESULT STDMETHODCALLTYPE GetHeadphoneLRSwap(ULONG* v) override { return SwapByte(kHeadphoneSwap, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetHeadphoneLRSwap(ULONG v) override { return SwapByte(kHeadphoneSwap, TRUE, &v); }
    HRESULT STDMETHODCALLTYPE GetSpeakerSwitch(ULONG* value) override {
        return HrFrom(value != nullptr && AccessSpeakerSwitch(Set(), Record(), FALSE, value));
    }
    HRESULT STDMETHODCALLTYPE SetSpeakerSwitch(ULONG value) override {
        return HrFrom(AccessSpeakerSwitch(Set(), Record(), TRUE, &value));
    }
    HRESULT STDMETHODCALLTYPE GetSideRearSwap(ULONG* v) override { return SwapByte(kSideRearSwap, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetSideRearSwap(ULONG v) override { return SwapByte(kSideRearSwap, TRUE, &v); }
    HRESULT STDMETHODCALLTYPE GetHeadphoneMuteRear(ULONG* v) override { return SwapByte(kMuteRear, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetHeadphoneMuteRear(ULONG v) override { return SwapByte(kMuteRear, TRUE, &v); }
    HRESULT STDMETHODCALLTYPE GetSpeakerByte5(ULONG* v) override { return SwapByte(kByte5, FALSE, v); }
    HRESULT STDMETHODCALLTYPE SetSpeakerByte5(ULONG v) override { return SwapByte(kByte5, TRUE, &v); }
    // The channel argument is ignored, since this is the global value under selector 8.
    HRESULT STDMETHODCALLTYPE GetBassManagement(LONG, ULONG* value) override {
        return HrFrom(value != nullptr && KsAccessBassValue(Set(), Record(), kGlobalBass, FALSE, value));
    }
    HRESULT STDMETHODCALLTYPE SetBassManagement(LONG, ULONG value) override {
        return HrFrom(KsAccessBassValue(Set(), Record(), kGlobalBass, TRUE, &value));
    }
    // A channel outside 0-7 would reach the driver as another selector.
    HRESULT STDMETHODCALLTYPE GetChannelBassMode(LONG channel, ULONG* value) override {
        // The signed test must come before the cast: -1 would turn into 4294967295, and 8 would
        // reach the global bass setting.
        return HrFrom(value != nullptr && channel >= 0 && channel < kBassChannels &&
                      KsAccessBassValue(Set(), Record(), static_cast<ULONG>(channel), FALSE, value));
    }
    HRESULT STDMETHODCALLTYPE SetChannelBassMode(LONG channel, ULONG value) override {
        return HrFrom(channel >= 0 && channel < kBassChannels &&
                      KsAccessBassValue(Set(), Record(), static_cast<ULONG>(channel), TRUE, &value));
    }

private:
    // One path for both directions. Setters pass the address of their own parameter, so the null
    // test matters for the getters.
    HRESULT SwapByte(ULONG offset, BOOL write, ULONG* value) {
        return HrFrom(value != nullptr && AccessChannelSwapByte(Set(), Record(), offset, write, value));
    }

    // An empty string means that the name could not be read.
    char m_driverFile[260] = {};
};

// Hides the fixed-rate PCM codes on devices that report a rate: callers there use 256, meaning PCM
// at the current rate, and the class translates it to and from the driver's codes.
class CLxSPDIF : public TLxFeature<ILxSPDIF, IID_ILxSPDIF> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE IsSpdifInFormatSupported(ULONG code) override {
        return HrFrom(IsSpdifInputSupported(Set(), Record(), code));
    }
    HRESULT STDMETHODCALLTYPE GetSpdifInFormat(ULONG* code) override {
        return HrFrom(code != nullptr && AccessSpdifInput(Set(), Record(), FALSE, code));
    }
    // The input format is byte 4 of the record whose byte 0 is the output format. Reading,
    // changing one byte and writing back keeps the two settings from overwriting each other.
    HRESULT STDMETHODCALLTYPE SetSpdifInFormat(ULONG code) override {
        if (!IsSpdifInputSupported(Set(), Record(), code)) {
            return E_FAIL;
        }
        BYTE value = static_cast<BYTE>(code);
        if (!KsReadModifyWrite<12>(Set(), Record(), KSPROPERTY_LXAUDIO_SPDIF_OUT,
                                   [&](KsRecord<12>& r) { r.bytes[4] = value; })) {
            return E_FAIL;
        }
        Broadcast(MSG_SPDIF_NOTIFICATION);
        return S_OK;
    }
    // With a rate property the codes 1, 2, 64 and 128 are refused, and 256 is tested as code 1, so
    // the answer doesn't depend on the rate in force.
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(ULONG code) override {
        if (HasRate(nullptr)) {
            if (IsPcmCode(code)) {
                return E_FAIL;
            }
            if (code == kPcmAtRate) {
                code = 1;
            }
        }
        return HrFrom(IsSpdifOutputSupported(Set(), Record(), code & 0xFF));
    }
    // A driver code of 64 is reported as 256 when the device has a rate and as 64 when it has
    // none. Codes that aren't PCM pass through unchanged.
    HRESULT STDMETHODCALLTYPE GetOutputFormat(ULONG* code) override {
        ULONG current = 0;
        if (code == nullptr || !AccessSpdifOutput(Set(), Record(), FALSE, &current)) {
            return E_FAIL;
        }
        *code = HasRate(nullptr) && IsPcmCode(current) ? kPcmAtRate : current;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputFormat(ULONG code) override {
        ULONG hertz = 0;
        if (HasRate(&hertz)) {
            if (IsPcmCode(code)) {
                return E_FAIL;
            }
            if (code == kPcmAtRate) {
                // Translates 256 by the current rate: at 96000 hertz it becomes 64. A rate outside
                // this list, such as 88200, gives 0 and the call fails before anything is written.
                code = hertz == 44000 || hertz == 44100 ? 2
                       : hertz == 48000                 ? 1
                       : hertz == 96000                 ? 64
                       : hertz == 192000                ? 128
                                                        : 0;
                if (code == 0) {
                    return E_FAIL;
                }
            }
        }
        BYTE value = static_cast<BYTE>(code);
        // The support check sees the translated code, so PCM is tested at the actual rate here,
        // unlike in IsOutputFormatSupported.
        if (!IsSpdifOutputSupported(Set(), Record(), value) ||
            !KsReadModifyWrite<12>(Set(), Record(), KSPROPERTY_LXAUDIO_SPDIF_OUT,
                                   [&](KsRecord<12>& r) { r.bytes[0] = value; })) {
            return E_FAIL;
        }
        Broadcast(MSG_SPDIF_NOTIFICATION);
        return LxArmStreamRestart(kRestartAfterFormat, Set(), Record());
    }
    // Moves the 12 bytes unchanged through a property of its own, separate from the record that
    // the format methods edit. The buffer must hold 12 bytes.
    HRESULT STDMETHODCALLTYPE GetSpdifRecord(BYTE record[12]) override {
        return HrFrom(record != nullptr && KsPropertyGet(Set(), Record(), KSPROPERTY_LXAUDIO_SPDIF_RECORD, record, 12));
    }
    HRESULT STDMETHODCALLTYPE SetSpdifRecord(const BYTE record[12]) override {
        if (record == nullptr) {
            return E_FAIL;
        }
        KsRecord<12> r;
        std::memcpy(r.bytes, record, 12);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_SPDIF_RECORD));
    }

private:
    // The device has a rate property when it answers the output format.
    BOOL HasRate(ULONG* hertz) {
        ULONG value = 0;
        if (!AccessOutputFormat(Set(), Record(), FALSE, &value)) {
            return FALSE;
        }
        if (hertz != nullptr) {
            *hertz = value;
        }
        return TRUE;
    }
};

}  // namespace

// The feature classes are local to this source file, so the two functions here are how other code
// creates them.
CLxFeature* MakeSpeaker(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return MakeFeature<CLxSpeaker>(hub, row, context);
}

CLxFeature* MakeSpdif(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return MakeFeature<CLxSPDIF>(hub, row, context);
}
