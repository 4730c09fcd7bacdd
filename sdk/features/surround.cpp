// The surround decoders and the headphone and speaker virtualisers: each is a
// few fields of one driver record, read by GET and written by
// read-modify-write, most setters followed by a change broadcast.
#include "accessors/accessors.h"
#include "device/lxdevice.h"
#include "device/lxinstance.h"
#include "features/hub.h"
#include "identification/identification.h"
#include "transport/ksrecord.h"

#include <cmath>

namespace {

// Each id that goes through the field helpers has a fixed record size: 20 bytes for 29 and 1029, 8
// bytes for 30, 31, 63, 113, 1030 and 1031. The size is a template argument written out at each
// call, so id and size must be kept in step by hand.
constexpr ULONG KSPROPERTY_LXAUDIO_PL2X = 29;
constexpr ULONG KSPROPERTY_LXAUDIO_DOLBY_HEADPHONE = 30;
constexpr ULONG KSPROPERTY_LXAUDIO_DOLBY_VIRTUAL_SPEAKER = 31;
constexpr ULONG KSPROPERTY_LXAUDIO_KERNLIB_HEADPHONE = 62;
constexpr ULONG KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER = 63;
constexpr ULONG KSPROPERTY_LXAUDIO_DIPOLE = 113;
constexpr ULONG KSPROPERTY_LXAUDIO_3D_EXTENDER = 1029;
constexpr ULONG KSPROPERTY_LXAUDIO_3D_HEADPHONE = 1030;
constexpr ULONG KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER = 1031;

// Decoder record offsets (ids 29 and 1029).
constexpr ULONG kEnable = 0;
// With kEnable at 0 the five fields are consecutive dwords. The last one starts at 16 and ends at
// byte 20, which is why every access to these records uses a Size of 20.
constexpr ULONG kMode = 4;
constexpr ULONG kCenterWidth = 8;
constexpr ULONG kDimension = 12;
constexpr ULONG kPanorama = 16;

// Selectors for Version(), each naming which component's version text is asked for. They are
// unrelated to the property ids above.
constexpr ULONG kVersionDolbyHeadphone = 2;
constexpr ULONG kVersionDolbyVirtualSpeaker = 3;
constexpr ULONG kVersionPrologic = 5;
constexpr ULONG kVersionNeo = 7;

// The two values that gate the extra extender setup in Set3DHeadphoneEnable: one is compared with
// the context's osCode, the other with the instance's speaker word. Both must match.
constexpr int kOsVista = 7;
constexpr ULONG kHeadWord = 3;
// The head position goes through the same accessor as the speakers, which use selectors 0 to 7.
// The bound of 8 below therefore also keeps a speaker index from reaching the head entry.
constexpr ULONG kHeadSelector = 9;
constexpr LONG kSpeakers = 8;

// Reads the text into a local buffer first, so the caller's buffer stays untouched when the read
// fails. The interface passes no length and the copy is bounded by the local 64 bytes, so callers
// must supply a buffer of at least that size.
HRESULT Version(REFGUID set, const LxDevicePathRecord* record, ULONG selector, char* buffer) {
    char text[64] = {};
    if (buffer == nullptr || !KsGetVersionText(set, record, selector, text)) {
        return E_FAIL;
    }
    CopyTextBounded(buffer, sizeof(text), text);
    return S_OK;
}

// Shared by the classes below: field access with a null-output check and
// the broadcast after a successful write.
template <class Interface, const IID& Iid>
class TLxFieldFeature : public TLxFeature<Interface, Iid> {
public:
    using TLxFeature<Interface, Iid>::TLxFeature;

protected:
    using Base = TLxFeature<Interface, Iid>;
    using Base::Record;
    using Base::Set;

    // A u32 field of a Size-byte record.
    template <ULONG Size, typename T>
    HRESULT Get(ULONG id, ULONG offset, T* value) {
        // The null test comes first and short-circuits, so a null pointer is refused before the
        // driver is reached. Size has to be spelled out by the caller, while T follows from the
        // pointer.
        return HrFrom(value != nullptr && KsAccessField<Size>(Set(), Record(), id, offset, FALSE, value));
    }
    // The accessor takes a pointer for both directions, and the BOOL before it selects writing.
    // Here it points at this method's own copy of the argument, so the caller's variable is never
    // involved.
    template <ULONG Size, typename T>
    HRESULT Put(ULONG id, ULONG offset, T value, UINT subCode) {
        return Posted(KsAccessField<Size>(Set(), Record(), id, offset, TRUE, &value), subCode);
    }
    // The enable byte at offset 0 of an 8-byte record.
    HRESULT GetByte(ULONG id, ULONG* value) {
        return HrFrom(value != nullptr && KsAccessByte8(Set(), Record(), id, FALSE, value));
    }
    // The enable shares its record with the dword at offset 4 that several classes reach through
    // Get<8> and Put<8>. One id thus carries both the switch and its mode.
    HRESULT PutByte(ULONG id, ULONG value, UINT subCode) {
        return Posted(KsAccessByte8(Set(), Record(), id, TRUE, &value), subCode);
    }
    // The driver write is evaluated as the argument, so it has finished before this body runs. A
    // failed write returns E_FAIL and sends nothing; a sub code of 0 means success without a
    // broadcast, which the dipole class and the WindowCode() helpers rely on.
    HRESULT Posted(BOOL ok, UINT subCode) {
        if (!ok) {
            return E_FAIL;
        }
        if (subCode != 0) {
            // Broadcast comes from a base that depends on the template arguments, so without
            // this-> the name would not be looked up there.
            this->Broadcast(subCode);
        }
        return S_OK;
    }
    // Only the success of the read counts and the value is thrown away, so a feature that is
    // present but switched off still passes.
    BOOL Probe() override {
        ULONG scratch = 0;
        return SUCCEEDED(ProbeGet(&scratch));
    }
    // Left pure so that each class names the getter that stands for it. The probe then takes the
    // same path as a client's call, and the pointer it receives is never null.
    virtual HRESULT ProbeGet(ULONG* scratch) = 0;
};

// The switch is the byte at offset 0 and the room the dword at offset 4 of one record. Both
// setters send the same sub code as CLx3DHeadphone, so that code alone does not tell a listener
// which of the two features changed.
class CLxDolbyHeadphone : public TLxFieldFeature<ILxDolbyHeadphone, IID_ILxDolbyHeadphone> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetDolbyHeadphoneEnable(ULONG* v) override {
        return GetByte(KSPROPERTY_LXAUDIO_DOLBY_HEADPHONE, v);
    }
    HRESULT STDMETHODCALLTYPE SetDolbyHeadphoneEnable(ULONG v) override {
        return PutByte(KSPROPERTY_LXAUDIO_DOLBY_HEADPHONE, v, MSG_3D_HEADPHONE_NOTIFICATION);
    }
    // The room fills bytes 4 to 7, the second half of the 8-byte record, so it does not overlap
    // the enable byte.
    HRESULT STDMETHODCALLTYPE GetDolbyHeadphoneRoom(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_DOLBY_HEADPHONE, 4, v);
    }
    HRESULT STDMETHODCALLTYPE SetDolbyHeadphoneRoom(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_DOLBY_HEADPHONE, 4, v, MSG_3D_HEADPHONE_NOTIFICATION);
    }
    // The version text is not part of the feature's record; it is fetched by selector, and the
    // buffer rule of Version() applies.
    HRESULT STDMETHODCALLTYPE GetDolbyHeadphoneVersion(char* text) override {
        return Version(Set(), Record(), kVersionDolbyHeadphone, text);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetDolbyHeadphoneEnable(v); }
};

// Same layout as the Dolby headphone record, under its own id. Its sub code is shared with
// CLx3DVirtualSpeaker, so listeners for that code hear changes from both classes.
class CLxDolbyVirtualSpeaker : public TLxFieldFeature<ILxDolbyVirtualSpeaker, IID_ILxDolbyVirtualSpeaker> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetDVSEnable(ULONG* v) override {
        return GetByte(KSPROPERTY_LXAUDIO_DOLBY_VIRTUAL_SPEAKER, v);
    }
    HRESULT STDMETHODCALLTYPE SetDVSEnable(ULONG v) override {
        return PutByte(KSPROPERTY_LXAUDIO_DOLBY_VIRTUAL_SPEAKER, v, MSG_3D_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetDVSMode(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_DOLBY_VIRTUAL_SPEAKER, 4, v);
    }
    HRESULT STDMETHODCALLTYPE SetDVSMode(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_DOLBY_VIRTUAL_SPEAKER, 4, v, MSG_3D_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetDVSVersion(char* text) override {
        return Version(Set(), Record(), kVersionDolbyVirtualSpeaker, text);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetDVSEnable(v); }
};

// This record has accessors of its own, so the getters cannot use Get<> and each repeats the null
// test before the call. The setters still pass their result through Posted(), which keeps the rule
// that only a successful write is announced.
class CLxDTSNeoPC : public TLxFieldFeature<ILxDTSNeoPC, IID_ILxDTSNeoPC> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetNeoPCEnable(ULONG* v) override {
        return HrFrom(v != nullptr && KsNeoAccessDword(Set(), Record(), 0, FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetNeoPCEnable(ULONG v) override {
        return Posted(KsNeoAccessDword(Set(), Record(), 0, TRUE, &v), MSG_DTS_NEO_PC_NOTIFICATION);
    }
    // Enable and mode share one dword accessor and differ only in the offset, 0 and 4.
    HRESULT STDMETHODCALLTYPE GetNeoPCMode(ULONG* v) override {
        return HrFrom(v != nullptr && KsNeoAccessDword(Set(), Record(), 4, FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetNeoPCMode(ULONG v) override {
        return Posted(KsNeoAccessDword(Set(), Record(), 4, TRUE, &v), MSG_DTS_NEO_PC_NOTIFICATION);
    }
    // The gain is the one float here and has a separate accessor that takes no offset, so the
    // caller cannot point it at a dword field by mistake.
    HRESULT STDMETHODCALLTYPE GetNeoPCCenterGain(float* v) override {
        return HrFrom(v != nullptr && KsNeoAccessGain(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetNeoPCCenterGain(float v) override {
        return Posted(KsNeoAccessGain(Set(), Record(), TRUE, &v), MSG_DTS_NEO_PC_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetNeoPCDimension(ULONG* v) override {
        return HrFrom(v != nullptr && KsNeoAccessParam(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetNeoPCDimension(ULONG v) override {
        return Posted(KsNeoAccessParam(Set(), Record(), TRUE, &v), MSG_DTS_NEO_PC_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetNeoPCVersion(char* text) override {
        return Version(Set(), Record(), kVersionNeo, text);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetNeoPCEnable(v); }
};

// The five fields of a decoder record (Pro Logic IIx and the 3D extender).
template <class Interface, const IID& Iid>
class TLxDecoder : public TLxFieldFeature<Interface, Iid> {
public:
    using TLxFieldFeature<Interface, Iid>::TLxFieldFeature;

protected:
    // The template keyword is required because Get is a member template of a dependent base;
    // without it the < would be parsed as a comparison. m_id is read at each call, so it must
    // already be set.
    HRESULT GetDecoder(ULONG offset, ULONG* value) { return this->template Get<20>(m_id, offset, value); }
    // Every decoder setter sends the extender sub code, including those of CLxPrologicIIx, which
    // has no code of its own.
    HRESULT SetDecoder(ULONG offset, ULONG value) {
        return this->template Put<20>(m_id, offset, value, MSG_3D_EXTENDER_NOTIFICATION);
    }
    HRESULT ProbeGet(ULONG* v) override { return GetDecoder(kEnable, v); }

    // Stays 0 until the derived constructor's body runs. A new subclass must assign it there, or
    // its getters, setters and probe would all address property 0.
    ULONG m_id = 0;
};

// Adds only the record id and the version text; every field access is forwarded to the shared
// decoder helpers with one of the offset constants.
class CLxPrologicIIx : public TLxDecoder<ILxPrologicIIx, IID_ILxPrologicIIx> {
public:
    // The base is constructed first and leaves m_id at 0, so the id can only be assigned in the
    // body.
    CLxPrologicIIx(CLxAudio* hub, int row, const LxFeatureContext& context) : TLxDecoder(hub, row, context) {
        m_id = KSPROPERTY_LXAUDIO_PL2X;
    }
    HRESULT STDMETHODCALLTYPE GetPrologicIIxEnable(ULONG* v) override { return GetDecoder(kEnable, v); }
    HRESULT STDMETHODCALLTYPE SetPrologicIIxEnable(ULONG v) override { return SetDecoder(kEnable, v); }
    HRESULT STDMETHODCALLTYPE GetPrologicIIxMode(ULONG* v) override { return GetDecoder(kMode, v); }
    HRESULT STDMETHODCALLTYPE SetPrologicIIxMode(ULONG v) override { return SetDecoder(kMode, v); }
    HRESULT STDMETHODCALLTYPE GetCenterWidth(ULONG* v) override { return GetDecoder(kCenterWidth, v); }
    HRESULT STDMETHODCALLTYPE SetCenterWidth(ULONG v) override { return SetDecoder(kCenterWidth, v); }
    HRESULT STDMETHODCALLTYPE GetDimension(ULONG* v) override { return GetDecoder(kDimension, v); }
    HRESULT STDMETHODCALLTYPE SetDimension(ULONG v) override { return SetDecoder(kDimension, v); }
    HRESULT STDMETHODCALLTYPE GetPanorama(ULONG* v) override { return GetDecoder(kPanorama, v); }
    HRESULT STDMETHODCALLTYPE SetPanorama(ULONG v) override { return SetDecoder(kPanorama, v); }
    HRESULT STDMETHODCALLTYPE GetPrologicIIxVersion(char* text) override {
        return Version(Set(), Record(), kVersionPrologic, text);
    }
};

// Same five fields as Pro Logic IIx under id 1029. CLx3DHeadphone and CLx3DSurround write this
// record as well, directly through the accessors, so its values can change without a call on this
// class and without the extender sub code being sent.
class CLx3DExtender : public TLxDecoder<ILx3DExtender, IID_ILx3DExtender> {
public:
    CLx3DExtender(CLxAudio* hub, int row, const LxFeatureContext& context) : TLxDecoder(hub, row, context) {
        m_id = KSPROPERTY_LXAUDIO_3D_EXTENDER;
    }
    HRESULT STDMETHODCALLTYPE Get3DExtenderEnable(ULONG* v) override { return GetDecoder(kEnable, v); }
    HRESULT STDMETHODCALLTYPE Set3DExtenderEnable(ULONG v) override { return SetDecoder(kEnable, v); }
    HRESULT STDMETHODCALLTYPE Get3DExtenderMode(ULONG* v) override { return GetDecoder(kMode, v); }
    HRESULT STDMETHODCALLTYPE Set3DExtenderMode(ULONG v) override { return SetDecoder(kMode, v); }
    HRESULT STDMETHODCALLTYPE Get3DExtenderCenterWidth(ULONG* v) override { return GetDecoder(kCenterWidth, v); }
    HRESULT STDMETHODCALLTYPE Set3DExtenderCenterWidth(ULONG v) override { return SetDecoder(kCenterWidth, v); }
    HRESULT STDMETHODCALLTYPE Get3DExtenderDimension(ULONG* v) override { return GetDecoder(kDimension, v); }
    HRESULT STDMETHODCALLTYPE Set3DExtenderDimension(ULONG v) override { return SetDecoder(kDimension, v); }
    HRESULT STDMETHODCALLTYPE Get3DExtenderPanorama(ULONG* v) override { return GetDecoder(kPanorama, v); }
    HRESULT STDMETHODCALLTYPE Set3DExtenderPanorama(ULONG v) override { return SetDecoder(kPanorama, v); }
};

// Beyond its own 8-byte record, this class can change the extender's enable and mode and the named
// value PrologicMode, all from Set3DHeadphoneEnable.
class CLx3DHeadphone : public TLxFieldFeature<ILx3DHeadphone, IID_ILx3DHeadphone> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE Get3DHeadphoneEnable(ULONG* v) override {
        return GetByte(KSPROPERTY_LXAUDIO_3D_HEADPHONE, v);
    }
    // On Vista with the headphone speaker word, switching on also sets the
    // 3D extender to its headphone mode and keeps the previous mode.
    HRESULT STDMETHODCALLTYPE Set3DHeadphoneEnable(ULONG enable) override {
        // The tests run from cheap to costly: SpeakerWord() takes the tree lock, so it is called
        // only when switching on under the matching OS code. Switching off skips the block and
        // leaves the extender as it is.
        if (enable != 0 && m_context.osCode == kOsVista && SpeakerWord() == kHeadWord) {
            ULONG mode = 2;
            // The mode has to be read before 7 is written below, or the 7 would be saved as the
            // previous mode. With a current mode of 1, PrologicMode receives 1 and the extender
            // then gets 7.
            if (!KsAccessField<20>(Set(), Record(), KSPROPERTY_LXAUDIO_3D_EXTENDER, kMode, FALSE, &mode)) {
                // A failed read may have left something in the variable, so the default is set
                // again and PrologicMode receives 2.
                mode = 2;
            }
            // The results of this write and the two after it are ignored. They are side settings,
            // and only the headphone write at the end decides what the caller gets back.
            KsAccessField<20>(Set(), Record(), KSPROPERTY_LXAUDIO_3D_EXTENDER, kEnable, TRUE, &enable);
            // The old mode is kept as a named driver value rather than in a member, so it does not
            // depend on the life of this object.
            AccessDriverValue(Set(), Record(), TRUE, "PrologicMode", &mode);
            ULONG headphoneMode = 7;
            KsAccessField<20>(Set(), Record(), KSPROPERTY_LXAUDIO_3D_EXTENDER, kMode, TRUE, &headphoneMode);
        }
        // Reached for both on and off. It comes last, so the extender is already set up when the
        // headphone is enabled and the broadcast goes out.
        return PutByte(KSPROPERTY_LXAUDIO_3D_HEADPHONE, enable, MSG_3D_HEADPHONE_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE Get3DHeadphoneMode(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_3D_HEADPHONE, 4, v);
    }
    HRESULT STDMETHODCALLTYPE Set3DHeadphoneMode(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_3D_HEADPHONE, 4, v, MSG_3D_HEADPHONE_NOTIFICATION);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return Get3DHeadphoneEnable(v); }

private:
    // The instance's speaker word while hub and instance live; 0 otherwise.
    ULONG SpeakerWord() {
        // Starts at 0, which differs from kHeadWord, so without a hub or an instance the extender
        // setup is skipped.
        ULONG word = 0;
        // The lock spans both null tests and the read, so the pointers that were tested are the
        // ones used. The word is copied out and the lock released at a single exit; an early
        // return added in between would leave the tree locked.
        LxLockTree();
        if (Hub() != nullptr && Hub()->Instance() != nullptr) {
            word = Hub()->Instance()->SpeakerWord();
        }
        LxUnlockTree();
        return word;
    }
};

// Enable byte and mode dword of id 1031. CLx3DSurround writes the same record, so the values read
// here may come from there.
class CLx3DVirtualSpeaker : public TLxFieldFeature<ILx3DVirtualSpeaker, IID_ILx3DVirtualSpeaker> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE Get3DVirtualSpeakerEnable(ULONG* v) override {
        return GetByte(KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, v);
    }
    HRESULT STDMETHODCALLTYPE Set3DVirtualSpeakerEnable(ULONG v) override {
        return PutByte(KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, v, MSG_3D_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE Get3DVirtualSpeakerMode(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, 4, v);
    }
    HRESULT STDMETHODCALLTYPE Set3DVirtualSpeakerMode(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, 4, v, MSG_3D_VIRTUAL_SPEAKER_NOTIFICATION);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return Get3DVirtualSpeakerEnable(v); }
};

// A combined switch with no record of its own: it drives the virtual speaker record 1031 and the
// extender record 1029 together. Each of them can also be changed alone through its own class.
class CLx3DSurround : public TLxFieldFeature<ILx3DSurround, IID_ILx3DSurround> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    // Reports the virtual speaker's enable only. If the extender is switched off separately, this
    // still returns the speaker's state.
    HRESULT STDMETHODCALLTYPE Get3DSurroundEnable(ULONG* v) override {
        return GetByte(KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, v);
    }
    // Both enables; switching on also sets the surround preset of the
    // virtual speaker and the extender (those results do not count).
    HRESULT STDMETHODCALLTYPE Set3DSurroundEnable(ULONG enable) override {
        // The virtual speaker is written first, and when that fails the extender is not touched.
        // When only the second write fails, E_FAIL is returned with the speaker's enable already
        // changed.
        if (!KsAccessByte8(Set(), Record(), KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, TRUE, &enable) ||
            !KsAccessField<20>(Set(), Record(), KSPROPERTY_LXAUDIO_3D_EXTENDER, kEnable, TRUE, &enable)) {
            return E_FAIL;
        }
        // Switching off writes the two enables and nothing else, so modes and decoder parameters
        // keep their values.
        if (enable != 0) {
            ULONG surroundMode = 6;
            KsAccessDword8(Set(), Record(), KSPROPERTY_LXAUDIO_3D_VIRTUAL_SPEAKER, TRUE, &surroundMode);
            ULONG extenderMode = 2;
            KsAccessField<20>(Set(), Record(), KSPROPERTY_LXAUDIO_3D_EXTENDER, kMode, TRUE, &extenderMode);
            // The three parameters go out in one read-modify-write, so they change together. The
            // record is read after the enable and mode writes, which therefore survive: with an
            // enable of 1 and every step succeeding, the five dwords end as 1, 2, 3, 1, 0.
            KsReadModifyWrite<20>(Set(), Record(), KSPROPERTY_LXAUDIO_3D_EXTENDER, [](KsRecord<20>& r) {
                r.Put<ULONG>(kCenterWidth, 3);
                r.Put<ULONG>(kDimension, 1);
                r.Put<ULONG>(kPanorama, 0);
            });
        }
        // Success depends on the two enables alone. This path does not go through Posted(), so
        // nothing is broadcast from here.
        return S_OK;
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return Get3DSurroundEnable(v); }
};

// Both fields have accessors of their own, and the mode is a signed LONG. The enable setter passes
// its sub code unconditionally, while the mode setter passes it only when a notify window exists.
class CLxKernLibHeadphone : public TLxFieldFeature<ILxKernLibHeadphone, IID_ILxKernLibHeadphone> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetKernLibHeadphoneEnable(ULONG* v) override {
        return HrFrom(v != nullptr && AccessKernLibHeadphoneEnable(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetKernLibHeadphoneEnable(ULONG v) override {
        return Posted(AccessKernLibHeadphoneEnable(Set(), Record(), TRUE, &v), MSG_KERNLIB_HEADPHONE_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetKernLibHeadphoneMode(LONG* v) override {
        return HrFrom(v != nullptr && AccessKernLibHeadphoneMode(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetKernLibHeadphoneMode(LONG v) override {
        return Posted(AccessKernLibHeadphoneMode(Set(), Record(), TRUE, &v), WindowCode());
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetKernLibHeadphoneEnable(v); }

private:
    // Returns 0 without a notify window, which Posted() takes as no broadcast while still
    // reporting the write's success. The cast gives both arms of the conditional the type UINT.
    UINT WindowCode() const {
        return m_context.hwndNotify != nullptr ? static_cast<UINT>(MSG_KERNLIB_HEADPHONE_NOTIFICATION) : 0u;
    }
};

// Here the enable is a full dword at offset 0, not the single byte used by the Dolby and 3D
// classes, so GetByte and PutByte do not fit. Both setters depend on the notify window for their
// broadcast.
class CLxKernLibVirtualSpeaker : public TLxFieldFeature<ILxKernLibVirtualSpeaker, IID_ILxKernLibVirtualSpeaker> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetKernLibVirtualSpeakerEnable(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER, 0, v);
    }
    HRESULT STDMETHODCALLTYPE SetKernLibVirtualSpeakerEnable(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER, 0, v, WindowCode());
    }
    HRESULT STDMETHODCALLTYPE GetKernLibVirtualSpeakerMode(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER, 4, v);
    }
    HRESULT STDMETHODCALLTYPE SetKernLibVirtualSpeakerMode(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_KERNLIB_VIRTUAL_SPEAKER, 4, v, WindowCode());
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetKernLibVirtualSpeakerEnable(v); }

private:
    // Same rule as in CLxKernLibHeadphone, with this feature's sub code: no window gives 0 and so
    // no message.
    UINT WindowCode() const {
        return m_context.hwndNotify != nullptr ? static_cast<UINT>(MSG_KERNLIB_VIRTUAL_SPEAKER_NOTIFICATION) : 0u;
    }
};

// Covers the global switch, mode and distance, a position and a parameter for each of eight
// speakers, and the head position. All setters send one sub code that carries neither field nor
// index, so a listener has to read back what it needs.
class CLxVirtualSpeaker : public TLxFieldFeature<ILxVirtualSpeaker, IID_ILxVirtualSpeaker> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetVirtualSpeakerEnable(ULONG* v) override {
        return HrFrom(v != nullptr && AccessVirtualSpeakerEnable(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetVirtualSpeakerEnable(ULONG v) override {
        return Posted(AccessVirtualSpeakerEnable(Set(), Record(), TRUE, &v), MSG_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    // The index is checked while still signed. Cast first, -1 would become 4294967295, and an
    // unchecked 9 would return the head position as if it belonged to a speaker.
    HRESULT STDMETHODCALLTYPE GetSpeakerPosition(LONG index, float xyz[3]) override {
        return HrFrom(xyz != nullptr && IsSpeaker(index) &&
                      AccessSpeakerPosition(Set(), Record(), static_cast<ULONG>(index), FALSE, xyz));
    }
    // Each coordinate lies in [-1, 1]; NaN and infinities fail that test.
    HRESULT STDMETHODCALLTYPE SetSpeakerPosition(LONG index, float x, float y, float z) override {
        float xyz[3] = {x, y, z};
        // An index of 8 makes the whole expression false before the accessor runs, so the caller
        // gets E_FAIL, nothing is written and no message is sent.
        return Posted(IsSpeaker(index) && AccessSpeakerPosition(Set(), Record(), static_cast<ULONG>(index), TRUE, xyz),
                      MSG_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    // Uses the speaker accessor with the fixed selector 9; there is no index from the caller and
    // so nothing to check but the pointer.
    HRESULT STDMETHODCALLTYPE GetHeadPosition(float xyz[3]) override {
        return HrFrom(xyz != nullptr && AccessSpeakerPosition(Set(), Record(), kHeadSelector, FALSE, xyz));
    }
    HRESULT STDMETHODCALLTYPE SetHeadPosition(float x, float y, float z) override {
        float xyz[3] = {x, y, z};
        return Posted(AccessSpeakerPosition(Set(), Record(), kHeadSelector, TRUE, xyz),
                      MSG_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetSpeakerParam(LONG index, ULONG* v) override {
        return HrFrom(v != nullptr && IsSpeaker(index) &&
                      AccessSpeakerParameter(Set(), Record(), static_cast<ULONG>(index), FALSE, v));
    }
    // Follows the same order as the position setter: index test, driver write, then broadcast on
    // success.
    HRESULT STDMETHODCALLTYPE SetSpeakerParam(LONG index, ULONG v) override {
        return Posted(IsSpeaker(index) && AccessSpeakerParameter(Set(), Record(), static_cast<ULONG>(index), TRUE, &v),
                      MSG_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetDistance(float* v) override {
        return HrFrom(v != nullptr && AccessVirtualDistance(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetDistance(float v) override {
        // NaN and both infinities are refused here with E_FAIL, before the driver is reached.
        // Finite values are handed to the accessor unchanged.
        return Posted(std::isfinite(v) && AccessVirtualDistance(Set(), Record(), TRUE, &v),
                      MSG_VIRTUAL_SPEAKER_NOTIFICATION);
    }
    HRESULT STDMETHODCALLTYPE GetVirtualSpeakerMode(ULONG* v) override {
        return HrFrom(v != nullptr && AccessVirtualSpeakerMode(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetVirtualSpeakerMode(ULONG v) override {
        return Posted(AccessVirtualSpeakerMode(Set(), Record(), TRUE, &v), MSG_VIRTUAL_SPEAKER_NOTIFICATION);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetVirtualSpeakerEnable(v); }

private:
    // Accepts 0 to 7. kSpeakers is a LONG, so the comparison stays signed and a negative index is
    // not turned into a large positive one.
    static BOOL IsSpeaker(LONG index) { return index >= 0 && index < kSpeakers; }
};

// The setter returns through HrFrom and not Posted(), so a change is written without any
// broadcast.
class CLxDTSSurroundHeadphone : public TLxFieldFeature<ILxDTSSurroundHeadphone, IID_ILxDTSSurroundHeadphone> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetDTSSurroundHeadphoneEnable(ULONG* v) override {
        return HrFrom(v != nullptr && KsAccessDword116(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetDTSSurroundHeadphoneEnable(ULONG v) override {
        return HrFrom(KsAccessDword116(Set(), Record(), TRUE, &v));
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetDTSSurroundHeadphoneEnable(v); }
};

// The enable is accessed as a dword and the parameter as a float, through separate functions. As
// with the DTS headphone, neither setter broadcasts.
class CLxDTSSurroundSpeaker : public TLxFieldFeature<ILxDTSSurroundSpeaker, IID_ILxDTSSurroundSpeaker> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetDTSSurroundSpeakerEnable(ULONG* v) override {
        return HrFrom(v != nullptr && KsAccessDword117(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetDTSSurroundSpeakerEnable(ULONG v) override {
        return HrFrom(KsAccessDword117(Set(), Record(), TRUE, &v));
    }
    HRESULT STDMETHODCALLTYPE GetDTSSurroundSpeakerParam(float* v) override {
        return HrFrom(v != nullptr && KsAccessFloat117(Set(), Record(), FALSE, v));
    }
    HRESULT STDMETHODCALLTYPE SetDTSSurroundSpeakerParam(float v) override {
        return HrFrom(KsAccessFloat117(Set(), Record(), TRUE, &v));
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetDTSSurroundSpeakerEnable(v); }
};

// Two dwords at offsets 0 and 4 of one 8-byte record. The state is a full dword, so it uses Get<8>
// and Put<8> and not the byte helpers.
class CLxDipoleSpeaker : public TLxFieldFeature<ILxDipoleSpeaker, IID_ILxDipoleSpeaker> {
public:
    using TLxFieldFeature::TLxFieldFeature;
    HRESULT STDMETHODCALLTYPE GetDipoleSpeakerState(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_DIPOLE, 0, v);
    }
    HRESULT STDMETHODCALLTYPE SetDipoleSpeakerState(ULONG v) override {
        // The final 0 is the sub code, which tells Posted() to stay silent after a successful
        // write.
        return Put<8>(KSPROPERTY_LXAUDIO_DIPOLE, 0, v, 0);
    }
    HRESULT STDMETHODCALLTYPE GetDipoleSpeakerParam(ULONG* v) override {
        return Get<8>(KSPROPERTY_LXAUDIO_DIPOLE, 4, v);
    }
    HRESULT STDMETHODCALLTYPE SetDipoleSpeakerParam(ULONG v) override {
        return Put<8>(KSPROPERTY_LXAUDIO_DIPOLE, 4, v, 0);
    }

protected:
    HRESULT ProbeGet(ULONG* v) override { return GetDipoleSpeakerState(v); }
};

// Holds the address of the interface id, not a copy, so the ids must outlive the table; the IID
// constants do.
struct FactoryRow {
    const IID* iid;
    LxFeatureFactory make;
};

// A class becomes reachable only through its row here: without one, SurroundFactory returns
// nullptr for its interface. The ids are distinct, so the order of rows affects only how long the
// search takes.
const FactoryRow kFactories[] = {
    {&IID_ILxDolbyHeadphone, MakeFeature<CLxDolbyHeadphone>},
    {&IID_ILxDolbyVirtualSpeaker, MakeFeature<CLxDolbyVirtualSpeaker>},
    {&IID_ILxDTSNeoPC, MakeFeature<CLxDTSNeoPC>},
    {&IID_ILxPrologicIIx, MakeFeature<CLxPrologicIIx>},
    {&IID_ILx3DExtender, MakeFeature<CLx3DExtender>},
    {&IID_ILx3DHeadphone, MakeFeature<CLx3DHeadphone>},
    {&IID_ILx3DVirtualSpeaker, MakeFeature<CLx3DVirtualSpeaker>},
    {&IID_ILx3DSurround, MakeFeature<CLx3DSurround>},
    {&IID_ILxKernLibHeadphone, MakeFeature<CLxKernLibHeadphone>},
    {&IID_ILxKernLibVirtualSpeaker, MakeFeature<CLxKernLibVirtualSpeaker>},
    {&IID_ILxVirtualSpeaker, MakeFeature<CLxVirtualSpeaker>},
    {&IID_ILxDTSSurroundHeadphone, MakeFeature<CLxDTSSurroundHeadphone>},
    {&IID_ILxDTSSurroundSpeaker, MakeFeature<CLxDTSSurroundSpeaker>},
    {&IID_ILxDipoleSpeaker, MakeFeature<CLxDipoleSpeaker>},
};

}  // namespace

// Walks the table and returns the maker of the first row whose id equals riid; nothing is created
// here. An id from another feature group yields nullptr, so the caller must test the result before
// calling it.
LxFeatureFactory SurroundFactory(REFIID riid) {
    for (const FactoryRow& row : kFactories) {
        // Compares the ids by content, so riid may refer to any copy of the id and not just the
        // constant in the table.
        if (IsEqualIID16(&riid, row.iid)) {
            return row.make;
        }
    }
    return nullptr;
}
