// The karaoke effect chain: high- and low-pass filters, the parametric
// equalizer, dynamic boost and compressor on the board's DSP, and the reverb
// of the microphone-effect block.
#include "features/hub.h"
#include "transport/ksrecord.h"
#include "transport/kswrappers.h"

#include <cstring>

namespace {

// Turns the effect settings into property transfers to the driver, addressed by the Set() and
// Record() pair that the feature base supplies. Filters, equalizer and dynamics have property ids
// of their own: a whole block travels as one packed record, a single value as a field, an array or
// a property of its own. The reverb works differently, because its blocks share one property and
// the first ULONG of a 56-byte record selects the block. A single reverb value is therefore set by
// reading the block, changing it and writing it back. The class keeps no copy of the settings, so
// getters ask the driver.
constexpr ULONG KSPROPERTY_LXAUDIO_HPF = 1200;
constexpr ULONG KSPROPERTY_LXAUDIO_LPF = 1300;
// The equalizer spreads over six ids: PEQ_0 carries the whole 124-byte record, PEQ_1 to PEQ_3 the
// ten-value arrays of Q, frequency and gain, PEQ_4 the bypass byte, and PEQ_5 a 12-byte write of
// one value in one band.
constexpr ULONG KSPROPERTY_LXAUDIO_PEQ_0 = 1400;
constexpr ULONG KSPROPERTY_LXAUDIO_PEQ_1 = 1401;
constexpr ULONG KSPROPERTY_LXAUDIO_PEQ_2 = 1402;
constexpr ULONG KSPROPERTY_LXAUDIO_PEQ_3 = 1403;
constexpr ULONG KSPROPERTY_LXAUDIO_PEQ_4 = 1404;
constexpr ULONG KSPROPERTY_LXAUDIO_PEQ_5 = 1405;
// Base id of the boost: field n has the id 1500 + n. The single-field methods below spell this
// base, and the compressor's 1600, as plain numbers, so a changed constant has to be changed there
// too.
constexpr ULONG KSPROPERTY_LXAUDIO_DBOOST_0 = 1500;
constexpr ULONG KSPROPERTY_LXAUDIO_COMPRESSOR_0 = 1600;

// Fields of the boost and compressor records (whole record at base + 0,
// one field at base + n).
constexpr ULONG kThreshold = 1;
// The field numbers follow the order of the whole record, so field n lies at byte (n - 1) * 4
// there. Soft knee, field 2, is at byte 4, and bypass, field 6, at byte 20.
constexpr ULONG kSoftKnee = 2;
constexpr ULONG kRatio = 3;
constexpr ULONG kAttack = 4;
constexpr ULONG kRelease = 5;
constexpr ULONG kBypass = 6;

// Microphone-effect selectors used here.
constexpr ULONG kSelMicEffect = 0;
// Byte 4 of this block holds the enable that the reverb methods read and write.
constexpr ULONG kSelEcho = 2;
constexpr ULONG kSelReverb = 6;

// The equalizer offsets 40, 80 and 120 further down are written out by hand and follow from ten
// bands of four bytes. Another band count needs new offsets and record sizes as well.
constexpr ULONG kBands = 10;
constexpr ULONG kArrayBytes = kBands * sizeof(ULONG);

// Offsets of the reverb block's twelve fields in the 56-byte record.
enum ReverbField : ULONG {
    // Bytes 0 to 3 hold the selector, so the fields start behind it, at byte 8. All twelve are
    // four bytes wide, some LONG and some float, and the record doesn't say which: the accessor
    // has to use the right type.
    kRoom = 8,
    kRoomHF = 12,
    kRolloff = 16,
    kDecayTime = 20,
    kDecayHFRatio = 24,
    kReflections = 28,
    kReflectionsDelay = 32,
    kReverb = 36,
    kReverbDelay = 40,
    kDiffusion = 44,
    kDensity = 48,
    // The last field ends at 52 + 4 = 56, exactly the size of the record.
    kHFReference = 52,
};

// Implements the effect interface without data members of its own. The public methods mostly pick
// a property id or an offset, and the private helpers at the end do the null checks and the
// transfers.
class CLxTiveoAudioEffect : public TLxFeature<ILxTiveoAudioEffect, IID_ILxTiveoAudioEffect> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE GetHPFAll(ULONG* bypass, ULONG* frequency) override {
        return GetFilter(KSPROPERTY_LXAUDIO_HPF, bypass, frequency);
    }
    HRESULT STDMETHODCALLTYPE SetHPFAll(ULONG bypass, ULONG frequency) override {
        return SetFilter(KSPROPERTY_LXAUDIO_HPF, bypass, frequency);
    }
    // A filter record is two ULONGs, the bypass at offset 0 and the frequency at offset 4. The
    // template argument 8 is the size of that record.
    HRESULT STDMETHODCALLTYPE GetHPFBypass(ULONG* bypass) override {
        return GetField<8>(KSPROPERTY_LXAUDIO_HPF, 0, bypass);
    }
    HRESULT STDMETHODCALLTYPE SetHPFBypass(ULONG bypass) override {
        // KsAccessField takes a pointer in both directions, with TRUE meaning write, so a setter
        // passes the address of its own by-value parameter.
        return HrFrom(KsAccessField<8>(Set(), Record(), KSPROPERTY_LXAUDIO_HPF, 0, TRUE, &bypass));
    }
    HRESULT STDMETHODCALLTYPE GetHPFFrequency(ULONG* frequency) override {
        return GetField<8>(KSPROPERTY_LXAUDIO_HPF, 4, frequency);
    }
    HRESULT STDMETHODCALLTYPE SetHPFFrequency(ULONG frequency) override {
        return HrFrom(KsAccessField<8>(Set(), Record(), KSPROPERTY_LXAUDIO_HPF, 4, TRUE, &frequency));
    }
    HRESULT STDMETHODCALLTYPE GetLPFAll(ULONG* bypass, ULONG* frequency) override {
        return GetFilter(KSPROPERTY_LXAUDIO_LPF, bypass, frequency);
    }
    HRESULT STDMETHODCALLTYPE SetLPFAll(ULONG bypass, ULONG frequency) override {
        return SetFilter(KSPROPERTY_LXAUDIO_LPF, bypass, frequency);
    }
    HRESULT STDMETHODCALLTYPE GetLPFBypass(ULONG* bypass) override {
        return GetField<8>(KSPROPERTY_LXAUDIO_LPF, 0, bypass);
    }
    HRESULT STDMETHODCALLTYPE SetLPFBypass(ULONG bypass) override {
        return HrFrom(KsAccessField<8>(Set(), Record(), KSPROPERTY_LXAUDIO_LPF, 0, TRUE, &bypass));
    }
    HRESULT STDMETHODCALLTYPE GetLPFFrequency(ULONG* frequency) override {
        return GetField<8>(KSPROPERTY_LXAUDIO_LPF, 4, frequency);
    }
    HRESULT STDMETHODCALLTYPE SetLPFFrequency(ULONG frequency) override {
        return HrFrom(KsAccessField<8>(Set(), Record(), KSPROPERTY_LXAUDIO_LPF, 4, TRUE, &frequency));
    }

    // The 124-byte record holds Q in bytes 0 to 39, frequency in 40 to 79, gain in 80 to 119 and
    // the bypass in byte 120. The arrays must have room for ten values, since the [10] in a
    // parameter is not enforced by the compiler.
    HRESULT STDMETHODCALLTYPE GetEQAll(ULONG q[10], ULONG frequency[10], ULONG gain[10], BYTE* bypass) override {
        KsRecord<124> r;
        // The read stands last in the condition, so a null pointer is refused before the driver is
        // asked, and a failed read leaves the caller's arrays as they were.
        if (q == nullptr || frequency == nullptr || gain == nullptr || bypass == nullptr ||
            !r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_PEQ_0)) {
            return E_FAIL;
        }
        std::memcpy(q, r.bytes, kArrayBytes);
        // Band 3, for example, has index 2, so its frequency comes from bytes 40 + 2 * 4 = 48 to
        // 51.
        std::memcpy(frequency, r.bytes + 40, kArrayBytes);
        std::memcpy(gain, r.bytes + 80, kArrayBytes);
        *bypass = r.bytes[120];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEQQ(ULONG q[10]) override { return GetArray(KSPROPERTY_LXAUDIO_PEQ_1, q); }
    HRESULT STDMETHODCALLTYPE GetEQFrequency(ULONG frequency[10]) override {
        return GetArray(KSPROPERTY_LXAUDIO_PEQ_2, frequency);
    }
    HRESULT STDMETHODCALLTYPE GetEQGain(ULONG gain[10]) override { return GetArray(KSPROPERTY_LXAUDIO_PEQ_3, gain); }
    HRESULT STDMETHODCALLTYPE GetEQBypass(BYTE* bypass) override {
        if (bypass == nullptr) {
            return E_FAIL;
        }
        // The equalizer's bypass is a single byte, unlike the ULONG bypass of the filters, the
        // boost and the compressor.
        return HrFrom(KsPropertyGet(Set(), Record(), KSPROPERTY_LXAUDIO_PEQ_4, bypass, 1));
    }
    // Gets one value by reading the whole array of its kind and picking the band. Type 0 is Q, 1
    // is frequency and 2 is gain; bands count from 1, so band 10 is values[9].
    HRESULT STDMETHODCALLTYPE GetEQ(ULONG type, ULONG band, ULONG* value) override {
        if (value == nullptr || band < 1 || band > kBands) {
            return E_FAIL;
        }
        // Left uninitialized on purpose of use: it is read only after one of the array getters has
        // succeeded and filled it.
        ULONG values[kBands];
        // A type above 2 becomes E_FAIL here without a driver call.
        HRESULT hr = type == 0   ? GetEQQ(values)
                     : type == 1 ? GetEQFrequency(values)
                     : type == 2 ? GetEQGain(values)
                                 : E_FAIL;
        if (FAILED(hr)) {
            return E_FAIL;
        }
        *value = values[band - 1];
        return S_OK;
    }
    // Builds the same layout that GetEQAll takes apart and sends the three arrays and the bypass
    // in one transfer. All four parts are supplied by the caller, so no earlier read is needed.
    HRESULT STDMETHODCALLTYPE SetEQAll(const ULONG q[10], const ULONG frequency[10], const ULONG gain[10],
                                       BYTE bypass) override {
        if (q == nullptr || frequency == nullptr || gain == nullptr) {
            return E_FAIL;
        }
        KsRecord<124> r;
        std::memcpy(r.bytes, q, kArrayBytes);
        std::memcpy(r.bytes + 40, frequency, kArrayBytes);
        std::memcpy(r.bytes + 80, gain, kArrayBytes);
        r.bytes[120] = bypass;
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_PEQ_0));
    }
    HRESULT STDMETHODCALLTYPE SetEQQ(const ULONG q[10]) override { return SetArray(KSPROPERTY_LXAUDIO_PEQ_1, q); }
    HRESULT STDMETHODCALLTYPE SetEQFrequency(const ULONG frequency[10]) override {
        return SetArray(KSPROPERTY_LXAUDIO_PEQ_2, frequency);
    }
    HRESULT STDMETHODCALLTYPE SetEQGain(const ULONG gain[10]) override {
        return SetArray(KSPROPERTY_LXAUDIO_PEQ_3, gain);
    }
    HRESULT STDMETHODCALLTYPE SetEQBypass(BYTE bypass) override {
        return HrFrom(KsPropertySet(Set(), Record(), KSPROPERTY_LXAUDIO_PEQ_4, &bypass, 1));
    }
    // Unlike GetEQ, this sends just the one value, through a property of its own, and leaves the
    // array properties alone. The record is three ULONGs: type, band and value.
    HRESULT STDMETHODCALLTYPE SetEQ(ULONG type, ULONG band, ULONG value) override {
        if (band < 1 || band > kBands) {
            return E_FAIL;
        }
        KsRecord<12> r;
        // A type above 2 goes out as 0, the number that stands for Q in GetEQ.
        r.Put<ULONG>(0, type <= 2 ? type : 0);
        // Callers count bands from 1 and the record from 0: band 1 is sent as 0 and band 10 as 9.
        // The range check above keeps band 0 from wrapping round to a huge unsigned number.
        r.Put<ULONG>(4, band - 1);
        r.Put<ULONG>(8, value);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_PEQ_5));
    }

    // The order of the pointers differs from that of SetDynamicBoostAll: here soft knee comes
    // after release, there it comes second. All are ULONG, so the compiler won't notice a mix-up.
    HRESULT STDMETHODCALLTYPE GetDynamicBoostAll(ULONG* threshold, ULONG* ratio, ULONG* attack, ULONG* release,
                                                 ULONG* softKnee, ULONG* bypass) override {
        return GetDynamics(KSPROPERTY_LXAUDIO_DBOOST_0, threshold, ratio, attack, release, softKnee, bypass);
    }
    // Threshold is field 1, so this reads property 1500 + 1 = 1501. The other single-field getters
    // differ in the field number alone.
    HRESULT STDMETHODCALLTYPE GetDynamicBoostThreshold(ULONG* v) override { return GetDynamic(1500, kThreshold, v); }
    HRESULT STDMETHODCALLTYPE GetDynamicBoostRatio(ULONG* v) override { return GetDynamic(1500, kRatio, v); }
    HRESULT STDMETHODCALLTYPE GetDynamicBoostAttack(ULONG* v) override { return GetDynamic(1500, kAttack, v); }
    HRESULT STDMETHODCALLTYPE GetDynamicBoostRelease(ULONG* v) override { return GetDynamic(1500, kRelease, v); }
    HRESULT STDMETHODCALLTYPE GetDynamicBoostSoftKnee(ULONG* v) override { return GetDynamic(1500, kSoftKnee, v); }
    HRESULT STDMETHODCALLTYPE GetDynamicBoostBypass(ULONG* v) override { return GetDynamic(1500, kBypass, v); }
    // These parameters stand in the order of the record, which SetDynamics relies on when it
    // copies them.
    HRESULT STDMETHODCALLTYPE SetDynamicBoostAll(ULONG threshold, ULONG softKnee, ULONG ratio, ULONG attack,
                                                 ULONG release, ULONG bypass) override {
        return SetDynamics(KSPROPERTY_LXAUDIO_DBOOST_0, threshold, softKnee, ratio, attack, release, bypass);
    }
    // A single field is written straight to its own property, here 1501, with no read of the whole
    // record first.
    HRESULT STDMETHODCALLTYPE SetDynamicBoostThreshold(ULONG v) override { return SetDynamic(1500, kThreshold, v); }
    HRESULT STDMETHODCALLTYPE SetDynamicBoostRatio(ULONG v) override { return SetDynamic(1500, kRatio, v); }
    HRESULT STDMETHODCALLTYPE SetDynamicBoostAttack(ULONG v) override { return SetDynamic(1500, kAttack, v); }
    HRESULT STDMETHODCALLTYPE SetDynamicBoostRelease(ULONG v) override { return SetDynamic(1500, kRelease, v); }
    HRESULT STDMETHODCALLTYPE SetDynamicBoostSoftKnee(ULONG v) override { return SetDynamic(1500, kSoftKnee, v); }
    HRESULT STDMETHODCALLTYPE SetDynamicBoostBypass(ULONG v) override { return SetDynamic(1500, kBypass, v); }

    // The compressor uses the same 24-byte layout and the same field numbers as the boost, so the
    // two share their helpers and differ in the base id. The pointer order again differs from that
    // of the setter.
    HRESULT STDMETHODCALLTYPE GetCompressorAll(ULONG* threshold, ULONG* ratio, ULONG* attack, ULONG* release,
                                               ULONG* softKnee, ULONG* bypass) override {
        return GetDynamics(KSPROPERTY_LXAUDIO_COMPRESSOR_0, threshold, ratio, attack, release, softKnee, bypass);
    }
    // With base 1600 the fields run from 1601, the threshold, to 1606, the bypass.
    HRESULT STDMETHODCALLTYPE GetCompressorThreshold(ULONG* v) override { return GetDynamic(1600, kThreshold, v); }
    HRESULT STDMETHODCALLTYPE GetCompressorRatio(ULONG* v) override { return GetDynamic(1600, kRatio, v); }
    HRESULT STDMETHODCALLTYPE GetCompressorAttack(ULONG* v) override { return GetDynamic(1600, kAttack, v); }
    HRESULT STDMETHODCALLTYPE GetCompressorRelease(ULONG* v) override { return GetDynamic(1600, kRelease, v); }
    HRESULT STDMETHODCALLTYPE GetCompressorSoftKnee(ULONG* v) override { return GetDynamic(1600, kSoftKnee, v); }
    HRESULT STDMETHODCALLTYPE GetCompressorBypass(ULONG* v) override { return GetDynamic(1600, kBypass, v); }
    // Soft knee is the second argument here, as in the record, and not the fifth as in
    // GetCompressorAll.
    HRESULT STDMETHODCALLTYPE SetCompressorAll(ULONG threshold, ULONG softKnee, ULONG ratio, ULONG attack,
                                               ULONG release, ULONG bypass) override {
        return SetDynamics(KSPROPERTY_LXAUDIO_COMPRESSOR_0, threshold, softKnee, ratio, attack, release, bypass);
    }
    HRESULT STDMETHODCALLTYPE SetCompressorThreshold(ULONG v) override { return SetDynamic(1600, kThreshold, v); }
    HRESULT STDMETHODCALLTYPE SetCompressorRatio(ULONG v) override { return SetDynamic(1600, kRatio, v); }
    HRESULT STDMETHODCALLTYPE SetCompressorAttack(ULONG v) override { return SetDynamic(1600, kAttack, v); }
    HRESULT STDMETHODCALLTYPE SetCompressorRelease(ULONG v) override { return SetDynamic(1600, kRelease, v); }
    HRESULT STDMETHODCALLTYPE SetCompressorSoftKnee(ULONG v) override { return SetDynamic(1600, kSoftKnee, v); }
    HRESULT STDMETHODCALLTYPE SetCompressorBypass(ULONG v) override { return SetDynamic(1600, kBypass, v); }

    // Needs two reads, because the twelve parameters come from the reverb block and the enable
    // from the echo block. When the second read fails the call fails too, although the twelve
    // values have been stored by then.
    HRESULT STDMETHODCALLTYPE GetReverbAll(LONG* room, LONG* roomHF, float* rolloff, float* decayTime,
                                           float* decayHFRatio, LONG* reflections, float* reflectionsDelay,
                                           LONG* reverb, float* reverbDelay, float* diffusion, float* density,
                                           float* hfReference, BYTE* enable) override {
        // GetReverbEnable tests enable again, but testing it here refuses a null before any output
        // has been written.
        if (room == nullptr || roomHF == nullptr || rolloff == nullptr || decayTime == nullptr ||
            decayHFRatio == nullptr || reflections == nullptr || reflectionsDelay == nullptr || reverb == nullptr ||
            reverbDelay == nullptr || diffusion == nullptr || density == nullptr || hfReference == nullptr ||
            enable == nullptr) {
            return E_FAIL;
        }
        KsRecord<56> r;
        if (!ReadReverb(r)) {
            return E_FAIL;
        }
        *room = r.Get<LONG>(kRoom);
        *roomHF = r.Get<LONG>(kRoomHF);
        *rolloff = r.Get<float>(kRolloff);
        *decayTime = r.Get<float>(kDecayTime);
        *decayHFRatio = r.Get<float>(kDecayHFRatio);
        *reflections = r.Get<LONG>(kReflections);
        *reflectionsDelay = r.Get<float>(kReflectionsDelay);
        *reverb = r.Get<LONG>(kReverb);
        *reverbDelay = r.Get<float>(kReverbDelay);
        *diffusion = r.Get<float>(kDiffusion);
        *density = r.Get<float>(kDensity);
        *hfReference = r.Get<float>(kHFReference);
        return GetReverbEnable(enable);
    }
    // The pointer type picks the type in which GetReverbField reads the four bytes. A float
    // pointer on a LONG field would compile and return the same bits as a meaningless number.
    HRESULT STDMETHODCALLTYPE GetReverbRoom(LONG* v) override { return GetReverbField(kRoom, v); }
    HRESULT STDMETHODCALLTYPE GetReverbRoomHF(LONG* v) override { return GetReverbField(kRoomHF, v); }
    HRESULT STDMETHODCALLTYPE GetReverbRoomRolloffFactor(float* v) override { return GetReverbField(kRolloff, v); }
    HRESULT STDMETHODCALLTYPE GetReverbDecayTime(float* v) override { return GetReverbField(kDecayTime, v); }
    HRESULT STDMETHODCALLTYPE GetReverbDecayHFRatio(float* v) override { return GetReverbField(kDecayHFRatio, v); }
    HRESULT STDMETHODCALLTYPE GetReverbReflections(LONG* v) override { return GetReverbField(kReflections, v); }
    // Even a single value costs a read of the full 56-byte block, so a caller that needs several
    // values does better with GetReverbAll.
    HRESULT STDMETHODCALLTYPE GetReverbReflectionsDelay(float* v) override {
        return GetReverbField(kReflectionsDelay, v);
    }
    HRESULT STDMETHODCALLTYPE GetReverbReverb(LONG* v) override { return GetReverbField(kReverb, v); }
    HRESULT STDMETHODCALLTYPE GetReverbReverbDelay(float* v) override { return GetReverbField(kReverbDelay, v); }
    HRESULT STDMETHODCALLTYPE GetReverbDiffusion(float* v) override { return GetReverbField(kDiffusion, v); }
    HRESULT STDMETHODCALLTYPE GetReverbDensity(float* v) override { return GetReverbField(kDensity, v); }
    HRESULT STDMETHODCALLTYPE GetReverbHFReference(float* v) override { return GetReverbField(kHFReference, v); }
    // The enable is byte 4 of the echo block, directly behind the selector; the reverb block is
    // not read for it.
    HRESULT STDMETHODCALLTYPE GetReverbEnable(BYTE* enable) override {
        KsRecord<56> r;
        if (enable == nullptr ||
            !KsSelectorRead(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_24, kSelEcho, r.bytes, 56)) {
            return E_FAIL;
        }
        *enable = r.bytes[4];
        return S_OK;
    }
    // Fills a fresh record instead of reading the old block, since the caller supplies all twelve
    // fields. The enable lives elsewhere and follows in a second step, so it isn't touched when
    // the parameters can't be written.
    HRESULT STDMETHODCALLTYPE SetReverbAll(LONG room, LONG roomHF, float rolloff, float decayTime, float decayHFRatio,
                                           LONG reflections, float reflectionsDelay, LONG reverb, float reverbDelay,
                                           float diffusion, float density, float hfReference, BYTE enable) override {
        KsRecord<56> r;
        // The selector tells the driver which block the remaining bytes belong to, because the
        // reverb, the echo and the microphone effect are written through the same property.
        r.Put<ULONG>(0, kSelReverb);
        r.Put<LONG>(kRoom, room);
        r.Put<LONG>(kRoomHF, roomHF);
        r.Put<float>(kRolloff, rolloff);
        r.Put<float>(kDecayTime, decayTime);
        r.Put<float>(kDecayHFRatio, decayHFRatio);
        r.Put<LONG>(kReflections, reflections);
        r.Put<float>(kReflectionsDelay, reflectionsDelay);
        r.Put<LONG>(kReverb, reverb);
        r.Put<float>(kReverbDelay, reverbDelay);
        r.Put<float>(kDiffusion, diffusion);
        r.Put<float>(kDensity, density);
        r.Put<float>(kHFReference, hfReference);
        if (!r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_24)) {
            return E_FAIL;
        }
        // This step also switches the microphone effect, so setting all reverb values has an
        // effect beyond the reverb block.
        return SetReverbEnable(enable);
    }
    // The type of v decides how the four bytes are stored, so it has to match the field: LONG for
    // the levels, float for times, ratios and the like.
    HRESULT STDMETHODCALLTYPE SetReverbRoom(LONG v) override { return SetReverbField(kRoom, v); }
    HRESULT STDMETHODCALLTYPE SetReverbRoomHF(LONG v) override { return SetReverbField(kRoomHF, v); }
    HRESULT STDMETHODCALLTYPE SetReverbRoomRolloffFactor(float v) override { return SetReverbField(kRolloff, v); }
    HRESULT STDMETHODCALLTYPE SetReverbDecayTime(float v) override { return SetReverbField(kDecayTime, v); }
    HRESULT STDMETHODCALLTYPE SetReverbDecayHFRatio(float v) override { return SetReverbField(kDecayHFRatio, v); }
    HRESULT STDMETHODCALLTYPE SetReverbReflections(LONG v) override { return SetReverbField(kReflections, v); }
    HRESULT STDMETHODCALLTYPE SetReverbReflectionsDelay(float v) override {
        return SetReverbField(kReflectionsDelay, v);
    }
    HRESULT STDMETHODCALLTYPE SetReverbReverb(LONG v) override { return SetReverbField(kReverb, v); }
    HRESULT STDMETHODCALLTYPE SetReverbReverbDelay(float v) override { return SetReverbField(kReverbDelay, v); }
    HRESULT STDMETHODCALLTYPE SetReverbDiffusion(float v) override { return SetReverbField(kDiffusion, v); }
    HRESULT STDMETHODCALLTYPE SetReverbDensity(float v) override { return SetReverbField(kDensity, v); }
    HRESULT STDMETHODCALLTYPE SetReverbHFReference(float v) override { return SetReverbField(kHFReference, v); }
    // The echo enable and then the whole microphone effect, with one byte:
    // the chain's reverb is switched together with the microphone effect.
    HRESULT STDMETHODCALLTYPE SetReverbEnable(BYTE enable) override {
        KsRecord<56> r;
        r.Put<ULONG>(0, kSelEcho);
        // The selector fills bytes 0 to 3, so the enable is the first byte after it.
        r.bytes[4] = enable;
        // The order matters on failure: if the echo block is refused, the microphone effect is
        // left alone.
        if (!r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_24)) {
            return E_FAIL;
        }
        // Just the selector changes; byte 4 still holds the enable, so both blocks receive the
        // same value. If this second write fails, the caller gets a failure with the echo block
        // already written.
        r.Put<ULONG>(0, kSelMicEffect);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_24));
    }

protected:
    // One harmless read stands for the whole feature: if the high-pass bypass can be read, the
    // probe succeeds. The value itself is dropped.
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(GetHPFBypass(&scratch));
    }

private:
    // Size is the byte size of the whole record behind the id, and offset is where the wanted
    // ULONG lies in it. A null pointer fails before the driver is called.
    template <ULONG Size>
    HRESULT GetField(ULONG id, ULONG offset, ULONG* value) {
        if (value == nullptr) {
            return E_FAIL;
        }
        return HrFrom(KsAccessField<Size>(Set(), Record(), id, offset, FALSE, value));
    }
    // Gets both values from one 8-byte read, so they belong to the same moment. The outputs are
    // stored after the read has succeeded and otherwise keep their old content.
    HRESULT GetFilter(ULONG id, ULONG* bypass, ULONG* frequency) {
        KsRecord<8> r;
        if (bypass == nullptr || frequency == nullptr || !r.Read(Set(), Record(), id)) {
            return E_FAIL;
        }
        *bypass = r.Get<ULONG>(0);
        *frequency = r.Get<ULONG>(4);
        return S_OK;
    }
    // Both fields are replaced together, so the record needs no earlier read.
    HRESULT SetFilter(ULONG id, ULONG bypass, ULONG frequency) {
        KsRecord<8> r;
        r.Put<ULONG>(0, bypass);
        r.Put<ULONG>(4, frequency);
        return HrFrom(r.Write(Set(), Record(), id));
    }
    // Reads into a local record first, so the caller's ten values change after a successful read
    // and not before.
    HRESULT GetArray(ULONG id, ULONG values[10]) {
        KsRecord<kArrayBytes> r;
        if (values == nullptr || !r.Read(Set(), Record(), id)) {
            return E_FAIL;
        }
        std::memcpy(values, r.bytes, kArrayBytes);
        return S_OK;
    }
    // The null test has to come before the copy, which takes 40 bytes from the caller whatever the
    // real length of the array.
    HRESULT SetArray(ULONG id, const ULONG values[10]) {
        if (values == nullptr) {
            return E_FAIL;
        }
        KsRecord<kArrayBytes> r;
        std::memcpy(r.bytes, values, kArrayBytes);
        return HrFrom(r.Write(Set(), Record(), id));
    }
    // Maps the record onto the interface's pointer order: soft knee is the second ULONG of the
    // record, at byte 4, but the fifth pointer here.
    HRESULT GetDynamics(ULONG id, ULONG* threshold, ULONG* ratio, ULONG* attack, ULONG* release, ULONG* softKnee,
                        ULONG* bypass) {
        KsRecord<24> r;
        if (threshold == nullptr || ratio == nullptr || attack == nullptr || release == nullptr ||
            softKnee == nullptr || bypass == nullptr || !r.Read(Set(), Record(), id)) {
            return E_FAIL;
        }
        *threshold = r.Get<ULONG>(0);
        *softKnee = r.Get<ULONG>(4);
        *ratio = r.Get<ULONG>(8);
        *attack = r.Get<ULONG>(12);
        *release = r.Get<ULONG>(16);
        *bypass = r.Get<ULONG>(20);
        return S_OK;
    }
    HRESULT SetDynamics(ULONG id, ULONG threshold, ULONG softKnee, ULONG ratio, ULONG attack, ULONG release,
                        ULONG bypass) {
        KsRecord<24> r;
        // The order of this list is the layout of the record, and its six ULONGs fill the 24 bytes
        // exactly. Moving an entry would send a value to another field.
        const ULONG fields[] = {threshold, softKnee, ratio, attack, release, bypass};
        std::memcpy(r.bytes, fields, sizeof(fields));
        return HrFrom(r.Write(Set(), Record(), id));
    }
    // Adds the field number to the base id, so base 1600 with kAttack reads property 1604. The
    // four bytes go straight into the caller's variable.
    HRESULT GetDynamic(ULONG base, ULONG field, ULONG* value) {
        if (value == nullptr) {
            return E_FAIL;
        }
        return HrFrom(KsPropertyGet(Set(), Record(), base + field, value, sizeof(*value)));
    }
    HRESULT SetDynamic(ULONG base, ULONG field, ULONG value) {
        return HrFrom(KsPropertySet(Set(), Record(), base + field, &value, sizeof(value)));
    }
    // Selects the block by kSelReverb and hands over the full 56 bytes; both the field getters and
    // the field setters start here.
    BOOL ReadReverb(KsRecord<56>& r) {
        return KsSelectorRead(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_24, kSelReverb, r.bytes, 56);
    }
    // T is deduced from the caller's pointer and must be the type of the field at that offset. The
    // offset isn't checked, so it should come from ReverbField.
    template <typename T>
    HRESULT GetReverbField(ULONG offset, T* value) {
        KsRecord<56> r;
        if (value == nullptr || !ReadReverb(r)) {
            return E_FAIL;
        }
        *value = r.Get<T>(offset);
        return S_OK;
    }
    // Reads the block the driver holds, changes one field, writes it back.
    template <typename T>
    HRESULT SetReverbField(ULONG offset, T value) {
        KsRecord<56> r;
        // Without a successful read the other eleven fields would be unknown, and writing the
        // record would overwrite them in the driver, so the method stops here.
        if (!ReadReverb(r)) {
            return E_FAIL;
        }
        r.Put<T>(offset, value);
        // The selector is set again after the read, so the write names the reverb block whatever
        // the read left in the first four bytes.
        r.Put<ULONG>(0, kSelReverb);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_24));
    }
};

}  // namespace

// The class sits in an unnamed namespace, so other source files create it through this function
// and see it as a CLxFeature.
CLxFeature* MakeTiveoAudioEffect(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return MakeFeature<CLxTiveoAudioEffect>(hub, row, context);
}
