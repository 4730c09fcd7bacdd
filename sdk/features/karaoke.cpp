// The karaoke feature (karaoke switch, key shift, vocal cancel, microphone
// effects) and the vocal-effect feature (voice and chat effects).
#include "features/hub.h"
#include "mixer/mixer.h"
#include "transport/ksrecord.h"
#include "transport/kswrappers.h"

namespace {

constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_112 = 112;

// Karaoke selectors (id 16).
constexpr ULONG kSelKaraoke = 0;
// The selector decides the accessor: the enables (0, 1 and 3) go through KsKaraokeByte, the levels
// (2 and 4) through KsKaraokeDword. Getter and setter must use the same one.
constexpr ULONG kSelKeyShift = 1;
constexpr ULONG kSelKeyShiftLevel = 2;
constexpr ULONG kSelVocalCancel = 3;
constexpr ULONG kSelVocalCancelLevel = 4;
// Microphone-effect selectors (id 24).
constexpr ULONG kSelMicEffect = 0;
// The same split holds here: 0, 2 and 5 are switches for KsMicEffectByte, while 1, 3 and 4 are
// values for KsMicEffectDword.
constexpr ULONG kSelMicEffectMode = 1;
constexpr ULONG kSelMicEcho = 2;
constexpr ULONG kSelMicEchoGain = 3;
constexpr ULONG kSelMagicVoiceMode = 4;
constexpr ULONG kSelMagicVoice = 5;

class CLxKaraoke : public TLxFeature<ILxKaraoke, IID_ILxKaraoke> {
public:
    using TLxFeature::TLxFeature;

    // Probe relies on this getter, so without a device record, or when the driver refuses this
    // read, the whole interface is not offered.
    HRESULT STDMETHODCALLTYPE GetKaraokeEnable(ULONG* value) override {
        if (Record() == nullptr) {
            return E_FAIL;
        }
        return Read(KsKaraokeByte, kSelKaraoke, value);
    }
    HRESULT STDMETHODCALLTYPE SetKaraokeEnable(ULONG value) override {
        if (Record() == nullptr) {
            return E_FAIL;
        }
        // Both writes are made before the results are combined, so a refused microphone write does
        // not keep the karaoke switch from being sent. Windows are notified only if both succeed.
        BOOL mic = WriteMicByte(kSelMicEffect, value);
        BOOL karaoke = KsKaraokeByte(Set(), Record(), kSelKaraoke, TRUE, &value);
        return Posted(mic && karaoke);
    }
    HRESULT STDMETHODCALLTYPE GetKeyShiftEnable(ULONG* value) override {
        return Read(KsKaraokeByte, kSelKeyShift, value);
    }
    HRESULT STDMETHODCALLTYPE SetKeyShiftEnable(ULONG value) override {
        return Posted(KsKaraokeByte(Set(), Record(), kSelKeyShift, TRUE, &value));
    }
    HRESULT STDMETHODCALLTYPE GetKeyShiftLevel(ULONG* value) override {
        return Read(KsKaraokeDword, kSelKeyShiftLevel, value);
    }
    HRESULT STDMETHODCALLTYPE SetKeyShiftLevel(ULONG value) override {
        return Posted(KsKaraokeDword(Set(), Record(), kSelKeyShiftLevel, TRUE, &value));
    }
    HRESULT STDMETHODCALLTYPE GetVocalCancelEnable(ULONG* value) override {
        return Read(KsKaraokeByte, kSelVocalCancel, value);
    }
    HRESULT STDMETHODCALLTYPE SetVocalCancelEnable(ULONG value) override {
        return Posted(KsKaraokeByte(Set(), Record(), kSelVocalCancel, TRUE, &value));
    }
    HRESULT STDMETHODCALLTYPE GetVocalCancelLevel(ULONG* value) override {
        return Read(KsKaraokeDword, kSelVocalCancelLevel, value);
    }
    HRESULT STDMETHODCALLTYPE SetVocalCancelLevel(ULONG value) override {
        return Posted(KsKaraokeDword(Set(), Record(), kSelVocalCancelLevel, TRUE, &value));
    }
    // Reading the echo enable also sets the magic-voice enable to it: the
    // two are kept switched together.
    HRESULT STDMETHODCALLTYPE GetMicEffectEnable(ULONG* value) override {
        if (Record() == nullptr || value == nullptr) {
            return E_FAIL;
        }
        ULONG echo = 0;
        if (!KsMicEffectByte(Set(), Record(), kSelMicEcho, FALSE, &echo)) {
            return E_FAIL;
        }
        // This write goes through WriteMicByte, so when the echo is on, a mere read also selects
        // the microphone as recording source. Its result is ignored and nothing is broadcast.
        WriteMicByte(kSelMagicVoice, echo);
        *value = echo;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMicEffectEnable(ULONG value) override {
        if (Record() == nullptr) {
            return E_FAIL;
        }
        // The result of the first switch is dropped; only echo and magic voice decide success.
        // Both are written even if the first of them fails.
        WriteMicByte(kSelMicEffect, value);
        BOOL echo = WriteMicByte(kSelMicEcho, value);
        BOOL magic = WriteMicByte(kSelMagicVoice, value);
        return Posted(echo && magic);
    }
    HRESULT STDMETHODCALLTYPE GetMicEchoLevel(ULONG* value) override {
        return Read(KsMicEffectDword, kSelMicEffectMode, value);
    }
    // The echo level is kept under kSelMicEffectMode, the selector GetMicEchoLevel reads as well.
    HRESULT STDMETHODCALLTYPE SetMicEchoLevel(ULONG value) override {
        return Posted(KsMicEffectDword(Set(), Record(), kSelMicEffectMode, TRUE, &value));
    }
    HRESULT STDMETHODCALLTYPE GetMicEffectGain(LONG* value) override {
        ULONG raw = 0;
        if (value == nullptr || !KsMicEffectDword(Set(), Record(), kSelMicEchoGain, FALSE, &raw)) {
            return E_FAIL;
        }
        *value = static_cast<LONG>(raw) / 65535;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMicEffectGain(LONG value) override {
        LONG fixed = 0;
        ULONG stored = 0;
        // The range is checked first, so a gain beyond 32767 either way fails without touching the
        // driver. A gain of 3 becomes 3 * 65536 = 196608.
        if (!ToFixed16(value, &fixed) || !KsMicEffectDword(Set(), Record(), kSelMicEchoGain, FALSE, &stored)) {
            return E_FAIL;
        }
        // An unchanged gain is neither written nor broadcast, so windows that set the value again
        // on each notification do not cause another one.
        if (stored == static_cast<ULONG>(fixed)) {
            return S_OK;
        }
        ULONG raw = static_cast<ULONG>(fixed);
        return Posted(KsMicEffectDword(Set(), Record(), kSelMicEchoGain, TRUE, &raw));
    }
    HRESULT STDMETHODCALLTYPE GetMagicVoiceType(ULONG* value) override {
        return Read(KsMicEffectDword, kSelMagicVoiceMode, value);
    }
    HRESULT STDMETHODCALLTYPE SetMagicVoiceType(ULONG value) override {
        return Posted(KsMicEffectDword(Set(), Record(), kSelMagicVoiceMode, TRUE, &value));
    }

protected:
    // The value read is thrown away; only whether the read works matters. The hub runs this
    // through QueryFeature, once for each new object, and cached hand-outs skip it.
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetKaraokeEnable(&scratch));
    }

private:
    using Accessor = BOOL (*)(REFGUID, const LxDevicePathRecord*, ULONG, BOOL, ULONG*);

    // The accessors share one signature, with FALSE for a read and TRUE for a write, so one helper
    // serves the plain getters. A null pointer is refused before the driver is asked.
    HRESULT Read(Accessor access, ULONG selector, ULONG* value) {
        if (value == nullptr) {
            return E_FAIL;
        }
        return HrFrom(access(Set(), Record(), selector, FALSE, value));
    }
    // The argument is evaluated before the call, so the driver write is already done when the
    // windows hear of it, and a failed write posts nothing.
    HRESULT Posted(BOOL ok) {
        if (!ok) {
            return E_FAIL;
        }
        Broadcast(MSG_KARAOKE_NOTIFICATION);
        return S_OK;
    }
    // A microphone-effect switch that turns something on first makes the
    // microphone the recording source; that step's failures are ignored.
    BOOL WriteMicByte(ULONG selector, ULONG value) {
        // Selector 0 is kSelMicEffect, the general switch, which leaves the recording source
        // alone. Switching anything off, with value 0, leaves it alone too.
        if (selector != 0 && value != 0) {
            SelectMicrophoneRecordSource();
        }
        return KsMicEffectByte(Set(), Record(), selector, TRUE, &value);
    }
};

// The vocal-effect block (id 112): {selector, enable, mode, unused}.
class CLxVocalFx : public TLxFeature<ILxVocalFx, IID_ILxVocalFx> {
public:
    using TLxFeature::TLxFeature;

    // Each accessor here is a selector plus a field: 1 voice, 2 local voice, 3 chat, 4 magic
    // voice, 5 echo. Unlike the karaoke setters, these post no notification.
    HRESULT STDMETHODCALLTYPE GetVoiceExEnable(ULONG* v) override { return ReadField(1, kEnable, v); }
    HRESULT STDMETHODCALLTYPE SetVoiceExEnable(ULONG v) override { return WriteField(1, kEnable, v); }
    HRESULT STDMETHODCALLTYPE GetChatExEnable(ULONG* v) override { return ReadField(3, kEnable, v); }
    HRESULT STDMETHODCALLTYPE SetChatExEnable(ULONG v) override { return WriteField(3, kEnable, v); }
    HRESULT STDMETHODCALLTYPE GetChatExMode(ULONG* v) override { return ReadField(3, kMode, v); }
    HRESULT STDMETHODCALLTYPE SetChatExMode(ULONG v) override { return WriteField(3, kMode, v); }
    HRESULT STDMETHODCALLTYPE GetMicEchoEnable(ULONG* v) override { return ReadField(5, kEnable, v); }
    HRESULT STDMETHODCALLTYPE SetMicEchoEnable(ULONG v) override { return WriteField(5, kEnable, v); }
    // The raw value is signed 16.16 fixed point. Division truncates toward zero, so 98304 (1.5)
    // gives 1 and -98304 gives -1. On failure the caller's variable is not touched.
    HRESULT STDMETHODCALLTYPE GetMicEchoGain(LONG* value) override {
        ULONG raw = 0;
        if (value == nullptr || FAILED(ReadField(5, kMode, &raw))) {
            return E_FAIL;
        }
        *value = static_cast<LONG>(raw) / 65536;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMicEchoGain(LONG value) override {
        LONG fixed = 0;
        if (!ToFixed16(value, &fixed)) {
            return E_FAIL;
        }
        // A negative gain keeps its sign as a bit pattern: -1 is sent as 0xFFFF0000, which
        // GetMicEchoGain turns back into -1.
        return WriteField(5, kMode, static_cast<ULONG>(fixed));
    }
    HRESULT STDMETHODCALLTYPE GetMicMagicVoiceEnable(ULONG* v) override { return ReadField(4, kEnable, v); }
    HRESULT STDMETHODCALLTYPE SetMicMagicVoiceEnable(ULONG v) override { return WriteField(4, kEnable, v); }
    HRESULT STDMETHODCALLTYPE GetMicMagicVoiceMode(ULONG* v) override { return ReadField(4, kMode, v); }
    HRESULT STDMETHODCALLTYPE SetMicMagicVoiceMode(ULONG v) override { return WriteField(4, kMode, v); }
    HRESULT STDMETHODCALLTYPE GetLocalVoiceExEnable(ULONG* v) override { return ReadField(2, kEnable, v); }
    HRESULT STDMETHODCALLTYPE SetLocalVoiceExEnable(ULONG v) override { return WriteField(2, kEnable, v); }

protected:
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetVoiceExEnable(&scratch));
    }

private:
    // These are byte offsets into the 16-byte block of four ULONGs; the selector sits at offset 0.
    static constexpr ULONG kEnable = 4;
    static constexpr ULONG kMode = 8;

    // The selector the driver answered with must carry the field asked for.
    static BOOL Carries(const KsRecord<16>& r, ULONG offset) {
        ULONG selector = r.Get<ULONG>(0);
        // Selectors 1 to 5 have an enable, but only 3 to 5 have a mode. An answer of 2 therefore
        // passes for kEnable and fails for kMode, and 0 or 6 fails for both.
        return selector <= 5 && selector >= (offset == kMode ? 3u : 1u);
    }

    HRESULT ReadField(ULONG selector, ULONG offset, ULONG* value) {
        KsRecord<16> r;
        if (value == nullptr ||
            !KsSelectorRead(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_112, selector, r.bytes, 16) ||
            !Carries(r, offset)) {
            return E_FAIL;
        }
        *value = r.Get<ULONG>(offset);
        return S_OK;
    }
    // The driver takes the block as a whole, so this selects it, reads it, changes one field and
    // writes it back. Sending a fresh block instead would overwrite the other field, for example
    // the chat mode when only the enable changes.
    HRESULT WriteField(ULONG selector, ULONG offset, ULONG value) {
        KsRecord<16> r;
        r.Put<ULONG>(0, selector | KS_SELECTOR_READ);
        // The selection and the read that follows belong together, so the lock is held until the
        // method returns; a selection made in between could make the read return another block.
        CKsSelectionLock pair;
        // A refused selection is sent once more; the second answer decides.
        if (!r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_112) &&
            !r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_112)) {
            return E_FAIL;
        }
        if (!r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_112) || !Carries(r, offset)) {
            return E_FAIL;
        }
        r.Put<ULONG>(offset, value);
        // The selector goes back in without KS_SELECTOR_READ, which marks this write as new values
        // and not as another selection.
        r.Put<ULONG>(0, selector);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_112));
    }
};

}  // namespace

// The class is local to this file, so the hub's table reaches it through this function. Allocation
// does not throw; a null result becomes E_OUTOFMEMORY in the hub.
CLxFeature* MakeKaraoke(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return MakeFeature<CLxKaraoke>(hub, row, context);
}

CLxFeature* MakeVocalFx(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return MakeFeature<CLxVocalFx>(hub, row, context);
}
