// Registration for audio device-interface arrival and removal broadcasts,
// and their decoding.
#pragma once

#include <afxwin.h>

#include <dbt.h>

class CLxiDriverFunc {
public:
    virtual ~CLxiDriverFunc() = default;

    // Registers hRecipient for kernel-streaming audio interface broadcasts;
    // win::UnregisterDeviceNotification ends the registration.
    BOOL RegisterAudioNotification(HWND hRecipient, HDEVNOTIFY* phNotify);
    // TRUE for an audio interface's arrival (arrived = 1) or removal (0);
    // FALSE, leaving arrived alone, for anything else.
    BOOL OnDeviceChange(WPARAM wParam, LPARAM lParam, BOOL* pArrived);
};
