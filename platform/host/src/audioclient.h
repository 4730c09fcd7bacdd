// Stands in for the system's audio engine: opens a pin on a wave filter with
// a PCM format, runs it and keeps its cyclic buffer fed (render) or drained
// (capture) every 2 ms of the host's clock, through the port as the layer
// drives it.
#pragma once

#include <functional>
#include <vector>

#include "driverlock.h"
#include "hostclock.h"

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
    // Every call into the layer holds `driverLock`. `keepGoing` is asked
    // between two turns of the stream (without the lock); false ends it
    // early. On the stepped clock the turns are `clock`'s, run by whoever
    // moves it, and `keepGoing` is asked until the stream has ended: it
    // serves the clock requests that move it meanwhile.
    CAudioClient(CDriverLock& driverLock, CHostClock& clock, std::function<bool()> keepGoing)
        : m_DriverLock(driverLock), m_Clock(clock), m_KeepGoing(std::move(keepGoing)) {}

    // Plays `bytes` of interleaved PCM into render pin `pin` of `filter`,
    // followed by silence until the card has played it all; stops and closes
    // the pin. A pin that does not take data in is refused at once.
    NTSTATUS Play(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, const BYTE* data, SIZE_T bytes);
    // Records `frames` frames from capture pin `pin` of `filter` into `data`;
    // a pin that does not give data out is refused at once.
    NTSTATUS Record(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, ULONG frames,
                    std::vector<BYTE>* data);

private:
    // STATUS_INVALID_DEVICE_REQUEST when the pin's data flows the other way.
    NTSTATUS CheckDataFlow(wdk::iomgr::FileHandle filter, ULONG pin, KSPIN_DATAFLOW expected);
    NTSTATUS OpenPin(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, wdk::iomgr::FileHandle* handle);
    NTSTATUS SetState(wdk::iomgr::FileHandle pin, KSSTATE state);
    VOID ClosePin(wdk::iomgr::FileHandle pin);
    // Bytes the card has played since the pin started.
    NTSTATUS PlayedBytes(wdk::iomgr::FileHandle pin, ULONGLONG* played);
    // Runs `turn` every 2 ms until it returns false (the stream has ended)
    // or `keepGoing` does; then the pin is closed. STATUS_CANCELLED when the
    // stream was ended early.
    NTSTATUS RunTurns(wdk::iomgr::FileHandle pin, const std::function<bool()>& turn);

    CDriverLock& m_DriverLock;
    CHostClock& m_Clock;
    std::function<bool()> m_KeepGoing;
};

}  // namespace cardhost
