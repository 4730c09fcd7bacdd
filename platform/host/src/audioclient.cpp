// The card host's stand-in for the system's audio engine: pin set-up and feeding.
#include "audioclient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ks.h"
#include "ksmedia.h"
#include "wdk/portcls_sim.h"

namespace cardhost {

namespace {

// How often the engine tops up or empties the pin's buffer.
constexpr auto kPollPeriod = std::chrono::milliseconds(2);
// The machine-time counterpart of kPollPeriod, used when the clock is stepped: a turn is then due
// by the clock's own time, not by a sleeping thread.
constexpr LONGLONG kSteppedPeriod = 20000;  // 2 ms in 100-ns units

}  // namespace

// Asks the filter which way the pin streams, so that Play and Record refuse a pin of the wrong
// direction before they open it. The direction is seen from the pin: IN for render, OUT for
// capture.
NTSTATUS CAudioClient::CheckDataFlow(wdk::iomgr::FileHandle filter, ULONG pin, KSPIN_DATAFLOW expected) {
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATAFLOW;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pin;
    KSPIN_DATAFLOW flow{};
    ULONG returned = 0;
    NTSTATUS status;
    {
        std::lock_guard lock(m_DriverLock);
        status = wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &flow, sizeof(flow),
                                             &returned);
    }
    if (!NT_SUCCESS(status))
        return status;
    // A successful status alone is not enough: a short answer would leave `flow` partly or wholly
    // at its zero initial value.
    if (returned != sizeof(flow) || flow != expected) {
        DbgPrint("[CAudioClient::CheckDataFlow] pin %lu does not stream that way\n", pin);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioClient::OpenPin(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format,
                               wdk::iomgr::FileHandle* handle) {
    // Samples must fill whole bytes: 24 bits pass, 20 are refused. The sample rate is not checked
    // here.
    if (format.channels == 0 || format.bitsPerSample == 0 || format.bitsPerSample % 8 != 0)
        return STATUS_INVALID_PARAMETER;
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = pin;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    KSDATAFORMAT_WAVEFORMATEX wave{};
    // The size is the sum of the two parts, since sizeof(KSDATAFORMAT_WAVEFORMATEX) can include
    // tail padding that is not part of the format.
    wave.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    wave.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wave.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave.DataFormat.SampleSize = format.FrameBytes();
    wave.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    wave.WaveFormatEx.nChannels = format.channels;
    wave.WaveFormatEx.nSamplesPerSec = format.sampleRate;
    wave.WaveFormatEx.nAvgBytesPerSec = format.sampleRate * format.FrameBytes();
    wave.WaveFormatEx.nBlockAlign = USHORT(format.FrameBytes());
    wave.WaveFormatEx.wBitsPerSample = format.bitsPerSample;
    std::lock_guard lock(m_DriverLock);
    return wdk::portcls::CreatePin(filter, &connect, &wave.DataFormat, handle);
}

NTSTATUS CAudioClient::SetState(wdk::iomgr::FileHandle pin, KSSTATE state) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_STATE;
    request.Flags = KSPROPERTY_TYPE_SET;
    ULONG returned = 0;
    std::lock_guard lock(m_DriverLock);
    return wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &state, sizeof(state),
                                       &returned);
}

// Stops the pin before closing its handle. SetState takes m_DriverLock itself, so the lock is
// taken here only after it returns. The stop's status is ignored: the handle is closed either way.
VOID CAudioClient::ClosePin(wdk::iomgr::FileHandle pin) {
    SetState(pin, KSSTATE_STOP);
    std::lock_guard lock(m_DriverLock);
    wdk::iomgr::CloseFile(pin);
}

// Reads the pin's play offset in bytes. `played` is written even when the request fails, so
// callers check the status first.
NTSTATUS CAudioClient::PlayedBytes(wdk::iomgr::FileHandle pin, ULONGLONG* played) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Audio;
    request.Id = KSPROPERTY_AUDIO_POSITION;
    request.Flags = KSPROPERTY_TYPE_GET;
    KSAUDIO_POSITION position{};
    ULONG returned = 0;
    std::lock_guard lock(m_DriverLock);
    const NTSTATUS status = wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &position,
                                                        sizeof(position), &returned);
    *played = position.PlayOffset;
    return status;
}

NTSTATUS CAudioClient::Play(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, const BYTE* data,
                            SIZE_T bytes) {
    // A render pin takes data in.
    NTSTATUS status = CheckDataFlow(filter, pin, KSPIN_DATAFLOW_IN);
    if (!NT_SUCCESS(status))
        return status;
    wdk::iomgr::FileHandle handle = 0;
    status = OpenPin(filter, pin, format, &handle);
    if (!NT_SUCCESS(status))
        return status;
    // 10 ms of silence per piece: at 48000 Hz with 4-byte frames, 480 frames or 1920 bytes.
    const std::vector<BYTE> silence(format.sampleRate / 100 * format.FrameBytes());
    SIZE_T written = 0;
    // The signal, then silence until the card has played all of it.
    auto feed = [&]() {
        std::lock_guard lock(m_DriverLock);
        while (written < bytes) {
            const ULONG n =
                wdk::portcls::WritePinData(handle, data + written, ULONG(std::min<SIZE_T>(bytes - written, 1 << 20)));
            // The pin takes no more for now. `written` keeps the place for the next turn, and
            // returning here keeps silence from getting in ahead of the rest of the signal.
            if (n == 0)
                return;
            written += n;
        }
        // Tops the pin up until it refuses more. A piece taken only in part needs no tracking,
        // because all its bytes are alike.
        while (wdk::portcls::WritePinData(handle, silence.data(), ULONG(silence.size())) != 0) {
        }
    };
    // The pin starts with a buffer of the signal, as an engine primes it.
    feed();
    status = SetState(handle, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        ClosePin(handle);
        return status;
    }
    // The position tells what the driver took from the pin; the card still
    // holds up to a buffer of it, so 100 ms of silence follow the signal out.
    const ULONGLONG drained = bytes + ULONGLONG(format.sampleRate / 10) * format.FrameBytes();
    // RunTurns closes the pin on every path, so the handle must not be used after it.
    const NTSTATUS turns = RunTurns(handle, [&]() {
        feed();
        ULONGLONG played = 0;
        status = PlayedBytes(handle, &played);
        return NT_SUCCESS(status) && played < drained;
    });
    // A failed position request ends the turns just as a finished signal does, and RunTurns
    // reports both as success; `status`, set inside the turn, tells them apart.
    return NT_SUCCESS(status) ? turns : status;
}

NTSTATUS CAudioClient::Record(wdk::iomgr::FileHandle filter, ULONG pin, const PcmFormat& format, ULONG frames,
                              std::vector<BYTE>* data) {
    NTSTATUS status = CheckDataFlow(filter, pin, KSPIN_DATAFLOW_OUT);
    if (!NT_SUCCESS(status))
        return status;
    wdk::iomgr::FileHandle handle = 0;
    status = OpenPin(filter, pin, format, &handle);
    if (!NT_SUCCESS(status))
        return status;
    // Sized in full up front so each turn can read straight into its place; the resize at the end
    // cuts it to what arrived, which is less after a cancel and nothing if the pin did not start.
    data->assign(SIZE_T(frames) * format.FrameBytes(), 0);
    SIZE_T read = 0;
    status = SetState(handle, KSSTATE_RUN);
    if (NT_SUCCESS(status)) {
        status = RunTurns(handle, [&]() {
            // Held only for the turn's own scope, so it is free again when RunTurns goes on to
            // ClosePin, which takes it too.
            std::lock_guard lock(m_DriverLock);
            read += wdk::portcls::ReadPinData(handle, data->data() + read,
                                              ULONG(std::min<SIZE_T>(data->size() - read, 1 << 20)));
            return read < data->size();
        });
    } else {
        ClosePin(handle);
    }
    data->resize(read);
    return status;
}

// Calls `turn` about every 2 ms until it returns false or m_KeepGoing does, then closes the pin.
// Returns STATUS_CANCELLED only when m_KeepGoing ended the stream.
NTSTATUS CAudioClient::RunTurns(wdk::iomgr::FileHandle pin, const std::function<bool()>& turn) {
    if (!m_Clock.Stepped()) {
        bool cancelled = false;
        for (bool going = true; going;) {
            if (!m_KeepGoing()) {
                cancelled = true;
                break;
            }
            std::this_thread::sleep_for(kPollPeriod);
            going = turn();
        }
        ClosePin(pin);
        return cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
    }
    // The turn that ends the stream closes the pin, so the stream stops at
    // the same machine time whoever moves the clock and however far.
    std::atomic<bool> ended{false};
    const CHostClock::TurnId id = m_Clock.AddTurn(kSteppedPeriod, [&]() {
        // The clock may call again between the last turn and RemoveTurn; the check keeps such a
        // call off the closed pin. `ended` is set after ClosePin, so the waiting loop leaves only
        // once the pin is closed.
        if (!ended && !turn()) {
            ClosePin(pin);
            ended = true;
        }
    });
    bool cancelled = false;
    while (!ended) {
        if (!m_KeepGoing()) {
            cancelled = true;
            break;
        }
    }
    // The turn refers to this call's locals, so it is withdrawn before returning. `ended` is read
    // again only afterwards: a turn that finished the stream during a cancel has already closed
    // the pin, and the result is then success.
    m_Clock.RemoveTurn(id);
    if (!ended) {
        ClosePin(pin);
    }
    return cancelled && !ended ? STATUS_CANCELLED : STATUS_SUCCESS;
}

}  // namespace cardhost
