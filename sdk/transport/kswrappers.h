// The access patterns the feature classes share, and the records they read
// and write with them. Each returns 1 on success and 0 on failure.
//   plain GET / plain SET: one request of the whole record;
//   read-modify-write: GET the record, change one field, SET it back (a
//     failed GET writes nothing);
//   selector read: SET with selector | KS_SELECTOR_READ in dword 0, then GET;
//   selector write: SET with the plain selector in dword 0.
#pragma once

#include "transport/kstransport.h"

constexpr ULONG KS_SELECTOR_READ = 0x80000000;

constexpr ULONG KSPROPERTY_LXAUDIO_KARAOKE = 16;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_24 = 24;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_36 = 36;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_38 = 38;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_41 = 41;
constexpr ULONG KSPROPERTY_LXAUDIO_ID_116 = 116;
constexpr ULONG KSPROPERTY_LXAUDIO_ID_117 = 117;

// Selector read into `buffer` (dword 0 is set here; other fields as given).
BOOL KsSelectorRead(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG selector, void* buffer, ULONG size);

// Property 1: the PCI vendor and device ids and the chip model code.
BOOL KsGetDeviceInfo(REFGUID set, const LxDevicePathRecord* record, USHORT* vendorId, USHORT* deviceId,
                     ULONG* chipModel);
// Property 107: the GPIO input state the control panel treats as power.
BOOL KsGetHwState(REFGUID set, const LxDevicePathRecord* record, ULONG* state);
// Property 36, 16 bytes: the value in dword 2 of a selector (8: the global
// bass values), read with dword 1 = 1; a write reads first, then SETs.
BOOL KsAccessBassValue(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value);
// Property 48: the 64-byte text of a selector; fails when it is empty.
BOOL KsGetVersionText(REFGUID set, const LxDevicePathRecord* record, ULONG selector, char* text);

// 8-byte records: the u32 at offset 4, or the byte at offset 0.
BOOL KsAccessDword8(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* value);
BOOL KsAccessByte8(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* value);
// 20-byte records: the u32 at offset 0 or 4; the three u32 at 12, 8 and 16.
BOOL KsAccessDword20(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG offset, BOOL write, ULONG* value);
BOOL KsAccessTriple20(REFGUID set, const LxDevicePathRecord* record, ULONG id, BOOL write, ULONG* first, ULONG* second,
                      ULONG* third);
BOOL KsGetTriple20(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG* first, ULONG* second, ULONG* third);

// Property 38, 16 bytes {enable, mode, f32 gain, u32}: the u32 at offset 0
// (a failed read also clears the value) or 4; the u32 at 12 and the float at
// 8 only while the mode at offset 4 is 2.
BOOL KsNeoAccessDword(REFGUID set, const LxDevicePathRecord* record, ULONG offset, BOOL write, ULONG* value);
BOOL KsNeoAccessParam(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value);
BOOL KsNeoAccessGain(REFGUID set, const LxDevicePathRecord* record, BOOL write, float* value);

// Property 116, 4 bytes; property 117, 8 bytes {u32, f32}.
BOOL KsAccessDword116(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value);
BOOL KsAccessDword117(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value);
BOOL KsAccessFloat117(REFGUID set, const LxDevicePathRecord* record, BOOL write, float* value);

// Property 24 (56 bytes) and 16 (8 bytes): the value at offset 4 of a
// selector, as a u32 or a byte; writes send no GET first.
BOOL KsMicEffectDword(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value);
BOOL KsMicEffectByte(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value);
BOOL KsKaraokeDword(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value);
BOOL KsKaraokeByte(REFGUID set, const LxDevicePathRecord* record, ULONG selector, BOOL write, ULONG* value);

// Property 41, 32 bytes: the model-code block.
BOOL AccessModelCode(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value0, char* code8,
                     ULONG* value20, ULONG* value16);
BOOL GetModelCodeValues(REFGUID set, const LxDevicePathRecord* record, BOOL write, ULONG* value24, ULONG* value28);
