// Stands in for the system's audio engine: opens a pin on a wave filter with
// a PCM format, runs it and keeps its cyclic buffer fed (render) or drained
// (capture) in real time, through the port as the layer drives it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ks.h"
#include "wdk/iomgr_sim.h"

namespace cardhost {

struct PcmFormat {
    ULONG sampleRate;
    USHORT channels;
    USHORT bitsPerSample;
    ULONG FrameBytes() const { return ULONG(channels) * (bitsPerSample / 8); }
};

class CAudioClient {
public:
    // Every call into the layer holds `driverLock`; `cancel` ends a stream early.
    CAudioClient(std::mutex& driverLock, const std::atomic<bool>& cancel)
        : m_DriverLock(driverLock), m_Cancel(cancel) {}

    // Plays `bytes` of interleaved PCM into render pin `pin` of `filter`,
    // followed by silence until the card has played it all; stops and closes the pin.
    NTSTATUS Play(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, const BYTE* data, SIZE_T bytes);
    // Records `frames` frames from capture pin `pin` of `filter` into `data`.
    NTSTATUS Record(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, ULONG frames,
                    std::vector<BYTE>* data);

private:
    NTSTATUS OpenPin(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, wdk::iomgr::FileHandle* handle);
    NTSTATUS SetState(wdk::iomgr::FileHandle pin, KSSTATE state);
    VOID ClosePin(wdk::iomgr::FileHandle pin);
    // Bytes the card has played since the pin started.
    NTSTATUS PlayedBytes(wdk::iomgr::FileHandle pin, ULONGLONG* played);

    std::mutex& m_DriverLock;
    const std::atomic<bool>& m_Cancel;
};

}  // namespace cardhost
