// The host's pin sessions: opening a pin with a client's own format, its
// state, and the 2 ms turn that feeds or drains every running pin.
#include "pinsession.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ks.h"
#include "ksmedia.h"
#include "wdk/portcls_sim.h"

#ifndef STATUS_QUOTA_EXCEEDED
#define STATUS_QUOTA_EXCEEDED ((NTSTATUS)0xC0000044L)
#endif

namespace cardhost {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(2);
constexpr LONGLONG kSteppedPeriod = 20000;  // 2 ms in 100-ns units
// What one turn takes from a capture pin at most.
constexpr size_t kTurnBytes = 1 << 20;
// What a render pin is offered at a time: its buffer holds far less than the
// queue, so offering the whole queue would copy it at every turn.
constexpr size_t kRenderPieceBytes = 16 << 10;

// Asks the filter rather than a pin, since Open needs the answer before any pin exists.
NTSTATUS PinDataFlow(wdk::iomgr::FileHandle filter, ULONG pin, KSPIN_DATAFLOW* flow) {
    KSP_PIN request{};
    request.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET};
    request.PinId = pin;
    ULONG returned = 0;
    const NTSTATUS status = wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), flow,
                                                        sizeof(*flow), &returned);
    // A success with a short answer becomes a failure, so a caller that sees success can rely on a
    // fully written `flow`.
    return NT_SUCCESS(status) && returned != sizeof(*flow) ? STATUS_INVALID_DEVICE_REQUEST : status;
}

// Capture progress is the write offset, render progress the play offset. On failure `position` is
// left alone, so a session keeps the last value it read.
NTSTATUS PinPosition(wdk::iomgr::FileHandle pin, bool capture, uint64_t* position) {
    KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION answer{};
    ULONG returned = 0;
    const NTSTATUS status = wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &answer,
                                                        sizeof(answer), &returned);
    if (NT_SUCCESS(status)) {
        *position = capture ? answer.WriteOffset : answer.PlayOffset;
    }
    return status;
}

}  // namespace

VOID CPinSessions::Start(CHostClock& clock) {
    m_bStopping = false;
    // A stepped clock calls Turn itself; real time needs the thread. A nonzero turn id or a
    // joinable thread marks a start already made, so a second Start adds no second feeder.
    if (clock.Stepped()) {
        if (m_TurnId == 0) {
            m_Clock = &clock;
            m_TurnId = clock.AddTurn(kSteppedPeriod, [this] { Turn(); });
        }
    } else if (!m_Thread.joinable()) {
        m_Thread = std::thread([this] { Run(); });
    }
}

VOID CPinSessions::Stop() {
    {
        // Set under the lock so that Run cannot test the flag, miss the wake-up and then sleep for
        // good. The lock is released before the join because Run needs it to leave its loop.
        std::lock_guard lock(m_Lock);
        m_bStopping = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    if (m_TurnId != 0) {
        m_Clock->RemoveTurn(m_TurnId);
        m_TurnId = 0;
    }
    // Cleared only after the thread is joined and the turn removed. This forgets the sessions; it
    // does not close their pin handles.
    std::lock_guard lock(m_Lock);
    m_Sessions.clear();
}

NTSTATUS CPinSessions::Open(ULONG client, wdk::iomgr::FileHandle filter, ULONG pinId,
                            const std::vector<uint8_t>& format, wdk::iomgr::FileHandle* pin) {
    *pin = 0;
    // The format must be a whole KSDATAFORMAT that says its own size.
    if (format.size() < sizeof(KSDATAFORMAT) ||
        reinterpret_cast<const KSDATAFORMAT*>(format.data())->FormatSize != format.size()) {
        // The length is tested first, so FormatSize is read only from a buffer long enough to hold
        // it.
        return STATUS_INVALID_PARAMETER;
    }
    // The zeroed Id fields select the standard streaming interface and the any-instance medium of
    // the sets named below.
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = pinId;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    // A KSDATAFORMAT starts with 64-bit fields: give it an aligned copy.
    std::vector<ULONGLONG> aligned((format.size() + 7) / 8);
    // The word count rounds up: a format of 82 bytes gets 11 words, 88 bytes, with the last 6 left
    // zero.
    std::memcpy(aligned.data(), format.data(), format.size());
    // Held from here to the end, in the order the class requires, so no turn or request gets in
    // between creating the pin and recording its session.
    std::lock_guard lock(m_Lock);
    std::lock_guard driver(m_DriverLock);
    KSPIN_DATAFLOW flow{};
    // Asked before the pin is created: if this fails, there is no open pin to undo.
    NTSTATUS status = PinDataFlow(filter, pinId, &flow);
    if (NT_SUCCESS(status)) {
        status = wdk::portcls::CreatePin(filter, &connect, reinterpret_cast<const KSDATAFORMAT*>(aligned.data()), pin);
    }
    if (!NT_SUCCESS(status)) {
        *pin = 0;
        return status;
    }
    Session session;
    session.client = client;
    // The direction is seen from the filter: data flowing out of it is a recording.
    session.capture = flow == KSPIN_DATAFLOW_OUT;
    m_Sessions.emplace(*pin, std::move(session));
    return STATUS_SUCCESS;
}

// Another client's pin gives the same null as an unknown one. The caller holds m_Lock for as long
// as it uses the pointer, because Remove can erase the session.
CPinSessions::Session* CPinSessions::Find(ULONG client, uint64_t pin) {
    auto it = m_Sessions.find(pin);
    return it != m_Sessions.end() && it->second.client == client ? &it->second : nullptr;
}

bool CPinSessions::Owns(ULONG client, uint64_t pin) {
    std::lock_guard lock(m_Lock);
    return Find(client, pin) != nullptr;
}

VOID CPinSessions::Fill(const Session& session, PinStatusReply* reply) {
    reply->state = session.state;
    reply->queued = session.queue.size();
    reply->transferred = session.transferred;
    reply->position = session.position;
    reply->underruns = session.underruns;
    reply->bytes = 0;
}

NTSTATUS CPinSessions::SetState(ULONG client, uint64_t pin, uint32_t state, PinStatusReply* reply) {
    std::lock_guard lock(m_Lock);
    Session* session = Find(client, pin);
    if (session == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // KSSTATE_RUN is 3, the highest state, so 4 and above are refused before reaching the driver;
    // the reply still shows the unchanged state.
    if (state > KSSTATE_RUN) {
        Fill(*session, reply);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    {
        std::lock_guard driver(m_DriverLock);
        // A render pin starts with what is queued, as an engine primes it.
        if (state == KSSTATE_RUN && !session->capture) {
            // When the pin comes from another state, session->state is not yet KSSTATE_RUN, so
            // this priming pass cannot count an underrun.
            Service(pin, session);
        }
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        KSSTATE value = KSSTATE(state);
        ULONG returned = 0;
        status = wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &value, sizeof(value),
                                             &returned);
    }
    if (NT_SUCCESS(status)) {
        // Recorded only once the driver has accepted it, since Turn picks its pins by this field.
        session->state = state;
        session->dry = false;
        if (state == KSSTATE_RUN) {
            m_Wake.notify_all();
        }
    }
    Fill(*session, reply);
    return status;
}

// Only queues the bytes; the driver gets them at the next turn of a running pin, or when the pin
// is set running. A write is taken whole or not at all: with 33,554,000 bytes queued, 500 more
// would pass the 33,554,432 limit and none are kept.
NTSTATUS CPinSessions::Write(ULONG client, uint64_t pin, const uint8_t* data, size_t bytes, PinStatusReply* reply) {
    std::lock_guard lock(m_Lock);
    Session* session = Find(client, pin);
    if (session == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (session->capture) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (session->queue.size() + bytes > kMaxQueued) {
        status = STATUS_QUOTA_EXCEEDED;
    } else {
        session->queue.insert(session->queue.end(), data, data + bytes);
        session->dry = false;
    }
    Fill(*session, reply);
    return status;
}

NTSTATUS CPinSessions::Read(ULONG client, uint64_t pin, uint32_t maxBytes, std::vector<uint8_t>* data,
                            PinStatusReply* reply) {
    std::lock_guard lock(m_Lock);
    Session* session = Find(client, pin);
    if (session == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (!session->capture) {
        Fill(*session, reply);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Served from the queue without calling the driver: asking for 4096 with 1000 queued returns
    // 1000, and an empty queue returns success with no data.
    const size_t count = std::min<size_t>(maxBytes, session->queue.size());
    data->assign(session->queue.begin(), session->queue.begin() + ptrdiff_t(count));
    session->queue.erase(session->queue.begin(), session->queue.begin() + ptrdiff_t(count));
    Fill(*session, reply);
    // Set after Fill, which zeroes it.
    reply->bytes = uint32_t(count);
    return STATUS_SUCCESS;
}

// The position is the one stored by the last service of the pin, not a fresh query.
NTSTATUS CPinSessions::Status(ULONG client, uint64_t pin, PinStatusReply* reply) {
    std::lock_guard lock(m_Lock);
    Session* session = Find(client, pin);
    if (session == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    Fill(*session, reply);
    return STATUS_SUCCESS;
}

VOID CPinSessions::Remove(ULONG client, uint64_t pin) {
    std::lock_guard lock(m_Lock);
    // Turn holds m_Lock throughout, so once this returns no turn is using the pin and the handle
    // can be closed.
    if (Find(client, pin) != nullptr) {
        m_Sessions.erase(pin);
    }
}

VOID CPinSessions::RemoveClient(ULONG client) {
    std::lock_guard lock(m_Lock);
    std::erase_if(m_Sessions, [client](const auto& entry) { return entry.second.client == client; });
}

VOID CPinSessions::Service(wdk::iomgr::FileHandle pin, Session* session) {
    if (session->capture) {
        std::vector<uint8_t> block(kTurnBytes);
        // Asks for no more than the queue can still hold: 4096 bytes below the limit, the request
        // is for 4096 and not a full kTurnBytes.
        const uint64_t room = kMaxQueued - std::min<uint64_t>(kMaxQueued, session->queue.size());
        const ULONG got = wdk::portcls::ReadPinData(pin, block.data(), ULONG(std::min<uint64_t>(room, kTurnBytes)));
        session->queue.insert(session->queue.end(), block.begin(), block.begin() + got);
        session->transferred += got;
    } else {
        while (!session->queue.empty()) {
            // The queue's front as one contiguous piece.
            std::vector<uint8_t> piece(
                session->queue.begin(),
                session->queue.begin() + ptrdiff_t(std::min(session->queue.size(), kRenderPieceBytes)));
            const ULONG taken = wdk::portcls::WritePinData(pin, piece.data(), ULONG(piece.size()));
            session->queue.erase(session->queue.begin(), session->queue.begin() + taken);
            session->transferred += taken;
            // A short take means the pin has no more room for now. With 40,000 bytes queued and
            // takes of 16,384 and then 5,000, the loop ends with 18,616 left for the next turn. A
            // take of zero ends it too.
            if (taken < piece.size()) {
                break;
            }
        }
    }
    PinPosition(pin, session->capture, &session->position);
    // The card has played everything the pin took and nothing is queued: the
    // client is late. Counted once until new data comes.
    if (!session->capture && session->state == KSSTATE_RUN && session->queue.empty() && session->transferred != 0 &&
        session->position >= session->transferred && !session->dry) {
        // With 48,000 bytes transferred, position 48,000 and an empty queue, this turn counts one
        // underrun and later turns none, until Write or a state change clears `dry`. A pin that
        // never received data counts none.
        session->dry = true;
        ++session->underruns;
    }
}

VOID CPinSessions::Turn() {
    std::lock_guard lock(m_Lock);
    for (auto& [pin, session] : m_Sessions) {
        if (session.state == KSSTATE_RUN) {
            // Taken anew for each session, so other users of the driver can get in between two
            // pins.
            std::lock_guard driver(m_DriverLock);
            Service(pin, &session);
        }
    }
}

bool CPinSessions::AnyRunning() const {
    return std::any_of(m_Sessions.begin(), m_Sessions.end(),
                       [](const auto& entry) { return entry.second.state == KSSTATE_RUN; });
}

VOID CPinSessions::Run() {
    std::unique_lock lock(m_Lock);
    while (!m_bStopping) {
        // An idle host sleeps until a session runs: a test run keeps dozens
        // of hosts up, most of them waiting for their next case.
        m_Wake.wait(lock, [this] { return m_bStopping || AnyRunning(); });
        // Turn locks m_Lock itself, and clients need it during the sleep. If Stop comes meanwhile,
        // one more turn runs before the flag is seen.
        lock.unlock();
        std::this_thread::sleep_for(kPeriod);
        Turn();
        lock.lock();
    }
}

}  // namespace cardhost
