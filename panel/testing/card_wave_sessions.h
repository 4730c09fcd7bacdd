// The card's wave sessions as the driver counts them, read past the
// program and the library.
#pragma once

#include <win/devio.h>

#include <cstring>
#include <string>

// The pin sessions open on the card's AA_Wave filter, by the driver's own
// count of each pin's instances; -1 when the filter cannot be asked.
inline int CardWaveSessions() {
    // KSCATEGORY_RENDER, KSPROPSETID_Pin and its requests
    constexpr GUID kRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    constexpr GUID kPinSet = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
    constexpr ULONG kPinCTypes = 1;
    constexpr ULONG kPinGlobalCInstances = 8;
    constexpr ULONG kGet = 1;
    constexpr DWORD kIoctlKsProperty = 0x002F0003;
    struct PinRequest {
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG pin;
        ULONG reserved;
    };
    struct PinInstances {
        ULONG possible;
        ULONG current;
    };
    std::string path;
    HDEVINFO set = win::SetupDiGetClassDevsA(&kRender, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; path.empty() && win::SetupDiEnumDeviceInterfaces(set, nullptr, &kRender, i, &data); ++i) {
        BYTE block[1024] = {};
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(block) - 1, nullptr, nullptr)) {
            const std::string candidate = detail->DevicePath;
            if (candidate.size() > 8 && _stricmp(candidate.c_str() + candidate.size() - 8, "\\aa_wave") == 0)
                path = candidate;
        }
    }
    win::SetupDiDestroyDeviceInfoList(set);
    if (path.empty())
        return -1;
    const HANDLE filter = win::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (filter == INVALID_HANDLE_VALUE)
        return -1;
    PinRequest request{kPinSet, kPinCTypes, kGet, 0, 0};
    ULONG pins = 0;
    DWORD bytes = 0;
    int sessions =
        win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), &pins, sizeof(pins), &bytes, nullptr)
            ? 0
            : -1;
    for (ULONG pin = 0; sessions >= 0 && pin < pins; ++pin) {
        request = {kPinSet, kPinGlobalCInstances, kGet, pin, 0};
        PinInstances instances{};
        if (win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), &instances, sizeof(instances),
                                 &bytes, nullptr))
            sessions += static_cast<int>(instances.current);
        else
            sessions = -1;
    }
    win::CloseHandle(filter);
    return sessions;
}
