// The access patterns the feature classes share.
#include "transport/kswrappers.h"

#include "transport/ksrecord.h"

#include <cstring>

namespace {

// The value at offset 4 of a selector record, as a u32 or a byte.
template <ULONG Size, typename T>
BOOL AccessSelectorValue(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG selector, BOOL write,
                         ULONG* value) {
    KsRecord<Size> r;
    if (write) {
        r.template Put<ULONG>(0, selector);
        r.template Put<T>(4, static_cast<T>(*value));
        return KsPropertySet(set, record, id, r.bytes, Size);
    }
    if (!KsSelectorRead(set, record, id, selector, r.bytes, Size)) {
        return FALSE;
    }
    *value = r.template Get<T>(4);
    return TRUE;
}

// The Neo record's extra fields hold only in its mode 2.
template <typename T>
BOOL AccessNeoModeField(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, T* value) {
    KsRecord<16> r;
    if (!KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_FXPARAM_38, r.bytes, 16) || r.template Get<ULONG>(4) != 2) {
        return FALSE;
    }
    if (!write) {
        *value = r.template Get<T>(offset);
        return TRUE;
    }
    r.template Put<T>(offset, *value);
    return KsPropertySet(set, record, KSPROPERTY_LXAUDIO_FXPARAM_38, r.bytes, 16);
}

}  // namespace

BOOL KsSelectorRead(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG selector, void* buffer, ULONG size) {
    ULONG tagged = selector | KS_SELECTOR_READ;
    std::memcpy(buffer, &tagged, sizeof(tagged));
    CKsSelectionLock pair;
    return KsPropertySet(set, record, id, buffer, size) && KsPropertyGet(set, record, id, buffer, size);
}

BOOL KsGetDeviceInfo(REFGUID set, const LxDevicePathRecord* record, USHORT* vendorId, USHORT* deviceId,
                     ULONG* chipModel) {
    KsRecord<12> r;
    if (!KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_DEVICE_INFO, r.bytes, 12)) {
        return FALSE;
    }
    *vendorId = r.Get<USHORT>(0);
    *deviceId = r.Get<USHORT>(2);
    *chipModel = r.Get<ULONG>(8);
    return TRUE;
}

BOOL KsGetHwState(REFGUID set, const LxDevicePathRecord* record, ULONG* state) {
    return KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_HW_STATE_24, state, sizeof(*state));
}

BOOL KsAccessBassValue(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value) {
    KsRecord<16> r;
    r.Put<ULONG>(4, 1);
    if (!KsSelectorRead(set, record, KSPROPERTY_LXAUDIO_FXPARAM_36, selector, r.bytes, 16)) {
        return FALSE;
    }
    if (!write) {
        *value = r.Get<ULONG>(8);
        return TRUE;
    }
    r.Put<ULONG>(0, selector);
    r.Put<ULONG>(8, *value);
    return KsPropertySet(set, record, KSPROPERTY_LXAUDIO_FXPARAM_36, r.bytes, 16);
}

BOOL KsGetVersionText(REFGUID set, const LxDevicePathRecord* record, ULONG selector, char* text) {
    KsRecord<68> r;
    r.Put<ULONG>(0, selector);
    CKsSelectionLock pair;
    if (!KsPropertySet(set, record, KSPROPERTY_LXAUDIO_VERSION, r.bytes, 68) ||
        !KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_VERSION, r.bytes, 68)) {
        return FALSE;
    }
    r.bytes[67] = 0;  // the driver's text need not end inside its 64 bytes
    std::memcpy(text, r.bytes + 4, 64);
    return text[0] != '\0';
}

BOOL KsAccessDword8(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* value) {
    return KsAccessField<8>(set, record, id, 4, write, value);
}

BOOL KsAccessByte8(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* value) {
    BYTE b = static_cast<BYTE>(*value);
    if (!KsAccessField<8>(set, record, id, 0, write, &b)) {
        return FALSE;
    }
    *value = b;
    return TRUE;
}

BOOL KsAccessDword20(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG offset, BOOL write, ULONG* value) {
    if (offset != 0 && offset != 4) {
        return FALSE;
    }
    return KsAccessField<20>(set, record, id, offset, write, value);
}

BOOL KsAccessTriple20(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* first, ULONG* second,
                      ULONG* third) {
    if (!write) {
        return KsGetTriple20(set, record, id, first, second, third);
    }
    return KsReadModifyWrite<20>(set, record, id, [&](KsRecord<20>& r) {
        r.Put<ULONG>(12, *first);
        r.Put<ULONG>(8, *second);
        r.Put<ULONG>(16, *third);
    });
}

BOOL KsGetTriple20(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG* first, ULONG* second, ULONG* third) {
    KsRecord<20> r;
    if (!KsPropertyGet(set, record, id, r.bytes, 20)) {
        return FALSE;
    }
    *first = r.Get<ULONG>(12);
    *second = r.Get<ULONG>(8);
    *third = r.Get<ULONG>(16);
    return TRUE;
}

BOOL KsNeoAccessDword(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value) {
    if (offset != 0 && offset != 4) {
        return FALSE;
    }
    BOOL ok = KsAccessField<16>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_38, offset, write, value);
    if (!ok && !write && offset == 0) {
        *value = 0;
    }
    return ok;
}

BOOL KsNeoAccessParam(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value) {
    return AccessNeoModeField(set, record, 12, write, value);
}

BOOL KsNeoAccessGain(REFGUID set, const LxDevicePathRecord* record, BOOL write, float* value) {
    return AccessNeoModeField(set, record, 8, write, value);
}

BOOL KsAccessDword116(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value) {
    return write ? KsPropertySet(set, record, KSPROPERTY_LXAUDIO_ID_116, value, sizeof(*value))
                 : KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_ID_116, value, sizeof(*value));
}

BOOL KsAccessDword117(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value) {
    return KsAccessField<8>(set, record, KSPROPERTY_LXAUDIO_ID_117, 0, write, value);
}

BOOL KsAccessFloat117(REFGUID set, const LxDevicePathRecord* record, BOOL write, float* value) {
    return KsAccessField<8>(set, record, KSPROPERTY_LXAUDIO_ID_117, 4, write, value);
}

BOOL KsMicEffectDword(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value) {
    return AccessSelectorValue<56, ULONG>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_24, selector, write, value);
}

BOOL KsMicEffectByte(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value) {
    return AccessSelectorValue<56, BYTE>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_24, selector, write, value);
}

BOOL KsKaraokeDword(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value) {
    return AccessSelectorValue<8, ULONG>(set, record, KSPROPERTY_LXAUDIO_KARAOKE, selector, write, value);
}

BOOL KsKaraokeByte(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value) {
    return AccessSelectorValue<8, BYTE>(set, record, KSPROPERTY_LXAUDIO_KARAOKE, selector, write, value);
}

BOOL AccessModelCode(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value0, char* code8,
                     ULONG* value20, ULONG* value16) {
    KsRecord<32> r;
    if (write) {
        r.Put<ULONG>(0, *value0);
        std::memcpy(r.bytes + 8, code8, 8);
        r.Put<ULONG>(20, *value20);
        r.Put<ULONG>(16, *value16);
        return KsPropertySet(set, record, KSPROPERTY_LXAUDIO_FXPARAM_41, r.bytes, 32);
    }
    if (!KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_FXPARAM_41, r.bytes, 32)) {
        return FALSE;
    }
    *value0 = r.Get<ULONG>(0);
    std::memcpy(code8, r.bytes + 8, 8);
    *value20 = r.Get<ULONG>(20);
    *value16 = r.Get<ULONG>(16);
    return TRUE;
}

BOOL GetModelCodeValues(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value24, ULONG* value28) {
    KsRecord<32> r;
    if (write || !KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_FXPARAM_41, r.bytes, 32)) {
        return FALSE;
    }
    *value24 = r.Get<ULONG>(24);
    *value28 = r.Get<ULONG>(28);
    return TRUE;
}
