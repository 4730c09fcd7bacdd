// A property's fixed-size record and the read-modify-write and field patterns
// the feature classes build on it.
#pragma once

#include <cstring>

#include "transport/kstransport.h"

template <ULONG Size>
struct KsRecord {
    BYTE bytes[Size] = {};

    template <typename T>
    T Get(ULONG offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(T));
        return value;
    }

    template <typename T>
    void Put(ULONG offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof(T));
    }

    BOOL Read(REFGUID set, const LxDevicePathRecord* record, ULONG id) {
        return KsPropertyGet(set, record, id, bytes, Size);
    }
    BOOL Write(REFGUID set, const LxDevicePathRecord* record, ULONG id) {
        return KsPropertySet(set, record, id, bytes, Size);
    }
};

// GET, change, SET; nothing is sent after a failed GET.
template <ULONG Size, typename Modify>
BOOL KsReadModifyWrite(REFGUID set, const LxDevicePathRecord* record, ULONG id, Modify modify) {
    KsRecord<Size> r;
    if (!r.Read(set, record, id)) {
        return FALSE;
    }
    modify(r);
    return r.Write(set, record, id);
}

// Reads a field with a plain GET, or writes it with read-modify-write.
template <ULONG Size, typename T>
BOOL KsAccessField(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG offset, BOOL write, T* value) {
    if (write) {
        return KsReadModifyWrite<Size>(set, record, id, [&](KsRecord<Size>& r) { r.template Put<T>(offset, *value); });
    }
    KsRecord<Size> r;
    if (!r.Read(set, record, id)) {
        return FALSE;
    }
    *value = r.template Get<T>(offset);
    return TRUE;
}
