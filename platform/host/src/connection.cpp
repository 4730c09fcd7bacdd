// One client process of the card host: its requests, handles, events and mappings.
#include "connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audioclient.h"
#include "server.h"
#include "usbdevices.h"
#include "wdk/sim.h"

namespace cardhost {

namespace {

// How long a client may take to say Hello, or to answer a MapRequest.
constexpr auto kHelloTimeout = std::chrono::seconds(5);
// Map fixes its deadline once, so this covers the whole wait, however many other frames or wakeups
// come in between.
constexpr auto kMapReplyTimeout = std::chrono::seconds(5);
// How long a stream on the stepped clock waits for a clock request before
// it looks again whether another client's has ended it.
constexpr int kStreamWaitMs = 10;
// A frame's bytes are read as they arrive, this many at a time at most.
constexpr size_t kReadChunk = 64 * 1024;
// The input buffer's first size; larger ones are given back once empty.
constexpr size_t kFirstReadBytes = 16 * 1024;
// The buffer grows by doubling from 16 KiB, so one of 256 KiB is still kept and one of 512 KiB is
// the first to be given back.
constexpr size_t kKeptInputCapacity = 256 * 1024;

// Turns a deadline into a timeout for poll. A deadline already past gives 0, because poll takes a
// negative timeout as "wait forever". Fractions are cut off: with 0.4 ms left the result is 0, and
// the caller's loop looks again until the deadline is reached.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, left.count()));
}

// Copies a T out of the bytes at offset, or returns false and leaves value alone when too few are
// left. It copies instead of casting the pointer because a payload gives no promise of alignment
// for T.
template <typename T>
bool Take(const std::vector<uint8_t>& in, size_t offset, T* value) {
    // The offset is tested first so that the subtraction cannot wrap: with 10 bytes and offset 12,
    // in.size() - offset would be a huge number and pass.
    if (offset > in.size() || in.size() - offset < sizeof(T))
        return false;
    std::memcpy(value, in.data() + offset, sizeof(T));
    return true;
}

// Adds the value's own bytes, padding and byte order included, so T must be a plain wire structure
// without pointers. The position is kept as an index because resize may move the buffer.
template <typename T>
void Append(std::vector<uint8_t>* out, const T& value) {
    const size_t at = out->size();
    out->resize(at + sizeof(T));
    std::memcpy(out->data() + at, &value, sizeof(T));
}

}  // namespace

// Decodes one sequence per turn: the lead byte gives its own bits and the number of bytes to
// follow. On false, out may hold the part decoded so far, so callers must not use it.
bool Utf8ToUtf16(const uint8_t* text, size_t bytes, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < bytes;) {
        const uint8_t lead = text[i];
        uint32_t code = 0;
        size_t extra = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The lead byte is counted in bytes - i, so a sequence needs more than extra bytes left. A
        // three-byte lead with two bytes left gives 2 <= 2 and is refused before anything past the
        // end is read.
        if (bytes - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits. E2 82 AC starts as 0x02, becomes 0x82, then
            // 0x20AC.
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        i += extra + 1;
        // A zero is refused so that no path carries a terminator in its middle. Surrogate values
        // are refused because they only have meaning as the pairs built below.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // Values past 16 bits become a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its upper
        // ten bits are 0x3D and its lower ten 0x200, which gives D83D DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out->push_back(char16_t(0xD800 + (code >> 10)));
            out->push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            out->push_back(char16_t(code));
        }
    }
    return true;
}

// Turns text made by Utf8ToUtf16, or names from the driver side, into the bytes the replies carry.
// The result has no terminator; callers send its length beside it.
std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        // A pair is joined into one code before encoding: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The increment inside the expression takes the second unit, so the loop
        // does not encode it again.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size())
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return out;
}

namespace {

// Device paths as user mode sees them: lower case, as the system lists them.
std::string LowerPath(const std::u16string& path) {
    // Lowering after the conversion is sound because every byte of a multi-byte UTF-8 sequence is
    // 0x80 or above and so never falls between A and Z. Letters outside ASCII keep their case.
    std::string text = Utf16ToUtf8(path);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Gathers the differences of all kSecretBytes bytes before it decides, so the time taken does not
// tell how many leading bytes matched. Both pointers must reach that many bytes.
bool SecretsEqual(const uint8_t* a, const uint8_t* b) {
    uint8_t difference = 0;
    for (uint32_t i = 0; i < kSecretBytes; ++i)
        difference |= uint8_t(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

// Builds the reply to a device control from what the driver reported. Success and
// STATUS_BUFFER_OVERFLOW carry the information value and the data, STATUS_BUFFER_TOO_SMALL carries
// only the information value, and other failures carry zero and no data. The caller must see to it
// that returned is no larger than output.
std::vector<uint8_t> IoctlReplyPayload(NTSTATUS status, ULONG_PTR information, const uint8_t* output, ULONG returned) {
    // Neither status passes NT_SUCCESS, yet their information value tells the client how large a
    // buffer to bring, so it must survive the clearing below.
    const bool sizeAnswer = status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL;
    if (!NT_SUCCESS(status) && !sizeAnswer) {
        information = 0;
        returned = 0;
    }
    std::vector<uint8_t> payload;
    // The field has 32 bits. A larger value is held at the maximum, since a plain cast would turn
    // 0x100000005 into 5.
    Append(&payload, IoctlReply{status, uint32_t(std::min<ULONG_PTR>(information, UINT32_MAX))});
    // The test for zero also keeps memcpy away from a null output, which an empty buffer may have.
    if ((NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) && returned != 0) {
        payload.resize(sizeof(IoctlReply) + returned);
        std::memcpy(payload.data() + sizeof(IoctlReply), output, returned);
    }
    return payload;
}

// The connection owns the socket from here on and closes it in the destructor. The server is held
// by reference and used until the thread's end, so it must outlive the connection.
CConnection::CConnection(CServer& server, int socket, ULONG client)
    : m_Server(server), m_Socket(socket), m_Client(client) {}

// The thread must have been joined before this, since destroying a std::thread that is still
// joinable ends the whole process. The descriptors stay open until here: if Close closed them, a
// late Post or Shutdown could hit a number the system had already given to something else.
CConnection::~CConnection() {
    ::close(m_Socket);
    if (m_Wake >= 0)
        ::close(m_Wake);
    if (m_Process >= 0)
        ::close(m_Process);
}

// Does the steps that can fail before the thread exists, so false means that no thread runs and
// the destructor alone can clean up.
bool CConnection::Start() {
    // Without EFD_NONBLOCK, a read of an empty counter in Pump or a write to a full one in Post
    // would block its thread.
    m_Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // An answer goes out at once, even behind the events posted before it,
    // not when the client has acknowledged what went before.
    const int one = 1;
    if (m_Wake < 0 || ::fcntl(m_Socket, F_SETFL, O_NONBLOCK) != 0 ||
        ::setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        return false;
    // The thread keeps this pointer, so the object must stay at its address until Join has
    // returned.
    m_Thread = std::thread([this] { Run(); });
    return true;
}

// Asks the thread to end and does not wait for it; Join does. The flag is set before the socket is
// shut down because the shutdown is what wakes the thread from poll, and it must then find the
// flag set.
VOID CConnection::Shutdown() {
    m_bStopping = true;
    ::shutdown(m_Socket, SHUT_RDWR);
}

// Does nothing if Start never made a thread or it was joined before. It must not be called from
// the connection's own thread, which would wait for itself.
VOID CConnection::Join() {
    if (m_Thread.joinable())
        m_Thread.join();
}

// Queues a frame from any thread; the connection's own thread writes it in SendPosted. Nothing is
// reported back: a frame for a closing connection, a repeated signal and a frame beyond the limit
// are all dropped.
VOID CConnection::Post(MessageType type, uint32_t sequence, std::vector<uint8_t> payload) {
    uint64_t signal = 0;
    const bool isSignal = type == MessageType::EventSignal && Take(payload, 0, &signal);
    // The length is taken before the header is put in front, so it counts the payload alone, as
    // ParseFrames reads it on the way in.
    const FrameHeader header = {kFrameMagic, uint32_t(type), sequence, uint32_t(payload.size())};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    payload.insert(payload.begin(), bytes, bytes + sizeof(header));
    {
        std::lock_guard lock(m_Lock);
        // Close sets this flag under the same lock and empties the queue. A frame added later
        // would never be sent.
        if (m_bClosing)
            return;
        // A signal still queued tells the client all a second one would.
        if (isSignal && !m_PostedSignals.insert(signal).second)
            return;
        // The queue has a bound so that a client which stops reading cannot make the host's memory
        // grow. Shutting the socket down wakes the connection's thread, which then finds the end
        // and cleans up by itself.
        if (m_Posted.size() >= kMaxPosted) {
            DbgPrint("[CConnection::Post] client %u takes no frames; disconnecting it\n", m_Client);
            ::shutdown(m_Socket, SHUT_RDWR);
            return;
        }
        m_Posted.push_back(std::move(payload));
    }
    // The write comes after the lock is released, so the woken thread does not run straight into
    // it. EAGAIN means the counter is full, and a full counter is readable already, so the thread
    // wakes anyway.
    const uint64_t one = 1;
    if (::write(m_Wake, &one, sizeof(one)) != sizeof(one) && errno != EAGAIN)
        DbgPrint("[CConnection::Post] cannot wake client %u's thread\n", m_Client);
}

// Writes every byte or marks the connection broken for good: after half a frame the client could
// no longer tell where the next one begins. It runs only on the connection's own thread, so two
// frames are never mixed.
bool CConnection::WriteAll(const uint8_t* data, size_t bytes) {
    while (bytes != 0) {
        // With MSG_NOSIGNAL a closed peer shows as an error here; without it, SIGPIPE could end
        // the host and with it every other client.
        const ssize_t n = ::send(m_Socket, data, bytes, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            bytes -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The client is slow to read; only this connection waits for it.
            pollfd waits[2] = {{m_Socket, POLLOUT, 0}, {m_Process, POLLIN, 0}};
            // There is no timeout, so the wait ends when the socket takes bytes, fails or is shut
            // down, or when the process ends. A negative m_Process is skipped by poll. After EINTR
            // the revents are still zero and the send is simply tried again.
            if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                break;
            if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || ProcessEnded(waits[1].revents))
                break;
            continue;
        }
        break;
    }
    if (bytes != 0)
        m_bBroken = true;
    return bytes == 0;
}

// Writes the queued frames in the order they were posted. The lock is held only while a frame is
// taken out, never during the write, so a slow client does not hold up the threads that post to
// it.
bool CConnection::SendPosted() {
    for (;;) {
        std::vector<uint8_t> frame;
        {
            std::lock_guard lock(m_Lock);
            // An empty queue is not enough for success: a write that failed earlier must still be
            // reported, or the callers would carry on with a dead connection.
            if (m_Posted.empty())
                return !m_bBroken;
            frame = std::move(m_Posted.front());
            m_Posted.pop_front();
            FrameHeader header{};
            uint64_t signal = 0;
            std::memcpy(&header, frame.data(), sizeof(header));
            if (header.type == uint32_t(MessageType::EventSignal) && frame.size() == sizeof(header) + sizeof(signal)) {
                std::memcpy(&signal, frame.data() + sizeof(header), sizeof(signal));
                // The signal is forgotten when its frame leaves the queue, before it is written.
                // If the event is set again from now on it needs a new frame, because the client
                // may already have acted on this one.
                m_PostedSignals.erase(signal);
            }
        }
        if (!WriteAll(frame.data(), frame.size()))
            return false;
    }
}

// Sends a frame from the connection's own thread; other threads use Post. When the sequence is
// that of the request being handled, the leading status is noted so that Handle knows afterwards
// whether the request was refused.
bool CConnection::Send(MessageType type, uint32_t sequence, const std::vector<uint8_t>& payload) {
    // What other threads queued happened before this answer: events the
    // driver set and mappings it ended while serving the request.
    if (!SendPosted())
        return false;
    // Every answer but the two lists begins with its status.
    if (sequence == m_Handling && type != MessageType::EnumReply && type != MessageType::DeviceList &&
        payload.size() >= sizeof(int32_t))
        std::memcpy(&m_HandledStatus, payload.data(), sizeof(int32_t));
    const FrameHeader header = {kFrameMagic, uint32_t(type), sequence, uint32_t(payload.size())};
    // Header and payload go out from one buffer. With TCP_NODELAY set, two writes could send the
    // header as a small packet of its own.
    std::vector<uint8_t> frame(sizeof(header) + payload.size());
    std::memcpy(frame.data(), &header, sizeof(header));
    if (!payload.empty())
        std::memcpy(frame.data() + sizeof(header), payload.data(), payload.size());
    return WriteAll(frame.data(), frame.size());
}

// The result of Send is not passed on. A failed write stays recorded in m_bBroken, which the next
// SendPosted or Pump reports.
VOID CConnection::SendStatus(MessageType type, uint32_t sequence, NTSTATUS status) {
    std::vector<uint8_t> payload;
    Append(&payload, StatusReply{status});
    Send(type, sequence, payload);
}

// Cuts the bytes between m_InStart and m_InEnd into frames. Requests join m_ReadAhead in order,
// while map replies are set aside at once, so Map can find its answer while requests are waiting.
// Bytes that do not yet make a whole frame stay for the next call.
VOID CConnection::ParseFrames() {
    while (!m_bInputEnded && m_ReadAhead.size() < kMaxReadAhead) {
        // Nothing after Hello is taken before the Hello is answered.
        if (!m_bSignedIn && !m_ReadAhead.empty())
            break;
        const size_t available = m_InEnd - m_InStart;
        FrameHeader header{};
        if (available < sizeof(header))
            break;
        std::memcpy(&header, m_In.data() + m_InStart, sizeof(header));
        // Before sign-in a frame may be no longer than a Hello, so a client that has not shown the
        // secret cannot make the host collect a large payload.
        if (header.magic != kFrameMagic || header.length > (m_bSignedIn ? kMaxPayload : sizeof(HelloRequest))) {
            // The header is kept for Run, which answers with an error after the good frames before
            // it are served. Parsing stops for good, since without a valid magic and length the
            // next frame's start is unknown.
            m_Bad = header;
            m_bInputEnded = true;
            break;
        }
        // The header has not been consumed, so the next call starts at it again. With a length of
        // 100 and only 60 bytes behind the header, nothing is taken yet.
        if (available - sizeof(header) < header.length)
            break;
        Frame frame;
        frame.type = header.type;
        frame.sequence = header.sequence;
        // The payload is copied out because m_In is moved, grown and released while frames are
        // still waiting.
        const auto body = m_In.begin() + ptrdiff_t(m_InStart + sizeof(header));
        frame.payload.assign(body, body + header.length);
        m_InStart += sizeof(header) + header.length;
        if (frame.type == uint32_t(MessageType::MapReply))
            RouteMapReply(frame);
        else
            m_ReadAhead.push_back(std::move(frame));
    }
    // Starting again at zero once everything is consumed spares Pump the move of leftover bytes.
    if (m_InStart == m_InEnd) {
        m_InStart = m_InEnd = 0;
        // A large frame's buffer goes back once the frame is taken.
        if (m_In.size() > kKeptInputCapacity)
            std::vector<uint8_t>().swap(m_In);
    }
}

// Does one round of input and output: sends what is queued, takes frames, waits at most timeoutMs
// and reads one chunk. True means that the caller may go on, not that a frame came. After false
// there may still be frames in m_ReadAhead, which the caller should look at. It never handles a
// request, so Map and StreamGoesOn can call it in the middle of one.
bool CConnection::Pump(int timeoutMs) {
    if (!SendPosted())
        return false;
    // Frames already read come first.
    const size_t taken = m_ReadAhead.size() + m_MapReplies.size();
    // Bytes left in the buffer while the read-ahead was full must be tried again here: the socket
    // may stay quiet, and poll knows nothing of them.
    ParseFrames();
    if (m_ReadAhead.size() + m_MapReplies.size() != taken)
        return true;
    if (m_bInputEnded)
        return false;
    // Nothing more is read while the read-ahead is full: the client waits.
    const bool reading = m_ReadAhead.size() < kMaxReadAhead;
    // A process that ended may leave its socket open in another (Wine's
    // server keeps a dead program's sockets for a while): its end is the
    // connection's end.
    pollfd waits[3] = {{m_Socket, short(reading ? POLLIN : 0), 0}, {m_Wake, POLLIN, 0}, {m_Process, POLLIN, 0}};
    // Post wakes this wait through m_Wake and Shutdown through the socket. With no events asked
    // for, poll still reports a hang-up or an error on the socket, and it skips a negative
    // m_Process.
    const int ready = ::poll(waits, 3, timeoutMs);
    if (ready < 0 && errno != EINTR)
        return false;
    // The process's end comes before the socket: bytes that arrived with it are not read any more.
    if (ProcessEnded(waits[2].revents)) {
        m_bInputEnded = true;
        return false;
    }
    if ((waits[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        // Reading sets the counter back to zero, so many posts cost one wakeup. It must come
        // before SendPosted: a frame posted after the read raises the counter again, while in the
        // reverse order its wakeup could be wiped out with the frame still queued.
        if (::read(m_Wake, &count, sizeof(count)) < 0 && errno != EAGAIN)
            return false;
        if (!SendPosted())
            return false;
    }
    if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // Read what has arrived, never more than a chunk: a header's length
        // is not a reason to set memory aside.
        if (m_InStart != 0) {
            // Moves the unread bytes to the front, so that the free space lies in one piece behind
            // them. With start 100 and end 150, 50 bytes go to offset 0. The ranges may overlap,
            // hence memmove.
            std::memmove(m_In.data(), m_In.data() + m_InStart, m_InEnd - m_InStart);
            m_InEnd -= m_InStart;
            m_InStart = 0;
        }
        // The buffer doubles only when full, so it stays within twice what arrived.
        if (m_InEnd == m_In.size())
            m_In.resize(std::max(kFirstReadBytes, 2 * m_In.size()));
        // There is room for at least one byte after the resize above, so a result of 0 can only
        // mean that the client has closed its side, not that nothing was asked for.
        const ssize_t n = ::recv(m_Socket, m_In.data() + m_InEnd, std::min(m_In.size() - m_InEnd, kReadChunk), 0);
        // A failed recv returns -1, which must count as no bytes; cast directly it would become a
        // huge size.
        m_InEnd += size_t(std::max<ssize_t>(n, 0));
        // Frames that arrived complete before the end are still taken.
        ParseFrames();
        // EAGAIN and EINTR only mean that nothing could be read this time. Zero and other errors
        // end the input.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_bInputEnded = true;
    }
    return !m_bInputEnded && !m_bBroken;
}

// Waits for the first frame and decides whether this client is let in. Version and size, the
// secret and the process are checked in that order. On false, Run goes straight to Close.
bool CConnection::Authenticate() {
    const auto deadline = std::chrono::steady_clock::now() + kHelloTimeout;
    // Pump also returns true for a wakeup without a frame, so the wait is repeated with the time
    // still left. The queue is looked at afterwards whatever Pump said, since a Hello may arrive
    // together with the connection's end.
    while (m_ReadAhead.empty() && std::chrono::steady_clock::now() < deadline && Pump(MillisecondsUntil(deadline))) {
    }
    if (m_ReadAhead.empty()) {
        DbgPrint("[CConnection::Authenticate] client %u refused: no Hello\n", m_Client);
        return false;
    }
    const Frame frame = std::move(m_ReadAhead.front());
    m_ReadAhead.pop_front();
    HelloRequest hello{};
    const bool v1 = frame.payload.size() == kHelloV1Bytes;
    // A version 1 Hello is shorter. Only its bytes are copied, and the fields behind them keep the
    // zeros from the initialization.
    if (v1)
        std::memcpy(&hello, frame.payload.data(), kHelloV1Bytes);
    // Size and version must agree: a frame of version 1's size that claims version 2 is refused,
    // and so is the reverse.
    const bool valid = frame.type == uint32_t(MessageType::Hello) &&
                       ((v1 && hello.version == 1) || (frame.payload.size() == sizeof(hello) &&
                                                       Take(frame.payload, 0, &hello) && hello.version == 2));
    // A malformed Hello and a wrong secret get the same answer, so the client does not learn which
    // it was. The secret is compared only once the frame is known to be valid.
    if (!valid || !SecretsEqual(hello.secret, m_Server.m_Secret.data())) {
        DbgPrint("[CConnection::Authenticate] client %u refused\n", m_Client);
        std::vector<uint8_t> payload;
        Append(&payload, HelloReply{STATUS_ACCESS_DENIED, 0});
        Send(MessageType::HelloReply, frame.sequence, payload);
        return false;
    }
    // Zero means there is no process to watch. One that has already ended refuses the client
    // without a reply.
    if (hello.hostProcessId != 0 && !WatchProcess(hello.hostProcessId))
        return false;
    // From here ParseFrames takes payloads up to kMaxPayload and reads several requests ahead.
    m_bSignedIn = true;
    std::vector<uint8_t> payload;
    Append(&payload, HelloReply{STATUS_SUCCESS, m_Client});
    // The path follows the fixed part with no length or terminator of its own; it is the rest of
    // the payload.
    const std::string arena = wdk::ArenaPath();
    payload.insert(payload.end(), arena.begin(), arena.end());
    DbgPrint("[CConnection::Authenticate] client %u (process %u) connected\n", m_Client, hello.processId);
    return Send(MessageType::HelloReply, frame.sequence, payload);
}

// Opens a descriptor that becomes readable when the process ends, so that poll can watch it beside
// the socket. Unlike the bare number, it stays tied to this one process even if the number is used
// again. False means only that no such process exists.
bool CConnection::WatchProcess(uint32_t processId) {
    // The system call is made by number, so no wrapper from the C library is needed. On failure
    // m_Process is -1, which poll skips in every later wait.
    m_Process = int(::syscall(SYS_pidfd_open, pid_t(processId), 0));
    if (m_Process >= 0)
        return true;
    if (errno == ESRCH) {
        DbgPrint("[CConnection::WatchProcess] client %u's process %u has already ended\n", m_Client, processId);
        return false;
    }
    // Without a handle on the process only the socket's end tells.
    DbgPrint("[CConnection::WatchProcess] cannot watch client %u's process %u (errno %d)\n", m_Client, processId,
             errno);
    return true;
}

// Reads the poll result for m_Process, for the three places that wait on it. Without a descriptor
// poll reports zero, so the answer is false.
bool CConnection::ProcessEnded(short revents) {
    if ((revents & POLLIN) == 0)
        return false;
    DbgPrint("[CConnection::ProcessEnded] client %u's process has ended\n", m_Client);
    return true;
}

// The connection's thread from start to end. Close runs on every way out, a refused Hello
// included, so the server hears of each connection's end.
VOID CConnection::Run() {
    // Map compares against this to find out whether it may read the socket, so it is set before
    // any request can reach the driver.
    m_ThreadId = std::this_thread::get_id();
    if (Authenticate()) {
        // One request at a time, each answered before the next is read: a
        // client that sends many at once is simply read more slowly.
        for (;;) {
            if (m_ReadAhead.empty()) {
                // False from Pump ends the loop only if no frame is left. A client that sends
                // three requests and closes at once still has all three carried out before the
                // thread stops.
                if (m_bStopping || (!Pump(-1) && m_ReadAhead.empty()))
                    break;
                continue;
            }
            // The request is moved out of the queue before it is handled, because Map and
            // StreamGoesOn may change the queue meanwhile.
            const Frame request = std::move(m_ReadAhead.front());
            m_ReadAhead.pop_front();
            if (m_bStopping)
                break;
            Handle(request);
        }
        // A frame that cannot be delimited ends the connection; say why first.
        if (m_Bad.magic != 0 && m_Bad.magic != kFrameMagic)
            SendStatus(MessageType::Error, m_Bad.sequence, STATUS_INVALID_PARAMETER);
        else if (m_Bad.magic == kFrameMagic)
            SendStatus(MessageType::Error, m_Bad.sequence, STATUS_INVALID_BUFFER_SIZE);
    }
    Close();
}

// Gives back all that the client held, on the connection's own thread, so no request is running
// any more. The descriptors stay open for the destructor.
VOID CConnection::Close() {
    {
        // Post tests the flag under this same lock, so nothing can slip into the queue once it is
        // emptied.
        std::lock_guard lock(m_Lock);
        m_bClosing = true;
        m_Posted.clear();
        m_PostedSignals.clear();
    }
    ::shutdown(m_Socket, SHUT_RDWR);
    // The sessions stop being fed before their pins close with the client.
    m_Server.m_Pins.RemoveClient(m_Client);
    // The set holds only the handles' numbers; clearing it closes no file by itself.
    m_Handles.clear();
    if (m_Server.m_Usb != nullptr)
        m_Server.m_Usb->CloseClient(m_Client);
    m_HidHandles.clear();
    m_Server.ClientGone(m_Client);
    // Said once the server may reap it: whoever reads the line finds the
    // client's place free. This thread keeps the connection until it is joined.
    m_bFinished = true;
    DbgPrint("[CConnection::Close] client %u disconnected\n", m_Client);
    m_Server.ConnectionFinished();
}

// Carries out one request and keeps the reason if it was refused. LastReason is answered before
// the log capture begins, so asking for the reason does not replace it.
VOID CConnection::Handle(const Frame& request) {
    if (MessageType(request.type) == MessageType::LastReason) {
        std::vector<uint8_t> payload;
        Append(&payload, StatusReply{STATUS_SUCCESS});
        payload.insert(payload.end(), m_LastReason.begin(), m_LastReason.end());
        Send(MessageType::StatusReply, request.sequence, payload);
        return;
    }
    wdk::ScopedClient client(m_Client);
    // Declared before the capture, which holds a pointer to it, and therefore destroyed after it.
    std::string log;
    wdk::ScopedLogCapture capture(&log);
    m_Handling = request.sequence;
    // Success is assumed at first because the two list replies carry no status, and Send would
    // leave the value of the request before.
    m_HandledStatus = STATUS_SUCCESS;
    HandleRequest(request);
    // A success leaves the older reason in place, so the client can still ask for it after other
    // requests have gone well.
    if (NT_SUCCESS(m_HandledStatus))
        return;
    // A refusal's last log line is the latest word on it.
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    // Of "first\nsecond\n" the final line break is already gone, and what follows the last one
    // left is "second". A refusal that logged nothing stores an empty reason.
    const size_t newline = log.rfind('\n');
    m_LastReason = newline == std::string::npos ? log : log.substr(newline + 1);
}

// Sends each request to its handler. MapReply never gets here because ParseFrames takes it out,
// and a second Hello falls into the default case with the unknown types.
VOID CConnection::HandleRequest(const Frame& request) {
    switch (MessageType(request.type)) {
    case MessageType::EnumInterfaces:
        HandleEnum(request);
        break;
    case MessageType::EnumDevices:
        HandleEnumDevices(request);
        break;
    case MessageType::Open:
        HandleOpen(request);
        break;
    case MessageType::Close:
        HandleClose(request);
        break;
    case MessageType::DeviceControl:
        HandleDeviceControl(request);
        break;
    case MessageType::Stream:
        HandleStream(request);
        break;
    case MessageType::Machine:
        HandleMachine(request);
        break;
    case MessageType::HidWrite:
        HandleHidWrite(request);
        break;
    case MessageType::PinOpen:
    case MessageType::PinState:
    case MessageType::PinWrite:
    case MessageType::PinRead:
    case MessageType::PinStatus:
        HandlePin(request);
        break;
    default:
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
}

// Lists the device interfaces of one category, or all of them, from the driver side and from the
// USB devices if there are any.
VOID CConnection::HandleEnum(const Frame& request) {
    EnumRequest body{};
    if (request.payload.size() != sizeof(body)) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&body, request.payload.data(), sizeof(body));
    GUID category{};
    std::memcpy(&category, body.category, sizeof(category));
    // The null GUID lists every category.
    const GUID none{};
    std::vector<wdk::iomgr::DeviceInterface> interfaces;
    {
        // The lock covers only the gathering. The list is then this thread's own, and it is
        // encoded and sent without holding up other clients.
        std::lock_guard driver(m_Server.m_DriverLock);
        const GUID* wanted = std::memcmp(&category, &none, sizeof(GUID)) == 0 ? nullptr : &category;
        interfaces = wdk::iomgr::EnumerateInterfaces(wanted);
        if (m_Server.m_Usb != nullptr)
            m_Server.m_Usb->AppendInterfaces(wanted, &interfaces);
    }
    std::vector<uint8_t> payload;
    // The count comes first, then for each interface a fixed entry followed by its path and
    // instance id. Neither has a terminator; the lengths in the entry tell them apart.
    Append(&payload, uint32_t(interfaces.size()));
    for (const auto& item : interfaces) {
        const std::string path = LowerPath(item.path);
        const std::string instance = Utf16ToUtf8(item.instanceId);
        EnumEntry entry{};
        std::memcpy(entry.category, &item.category, sizeof(entry.category));
        entry.pathBytes = uint32_t(path.size());
        entry.instanceIdBytes = uint32_t(instance.size());
        Append(&payload, entry);
        payload.insert(payload.end(), path.begin(), path.end());
        payload.insert(payload.end(), instance.begin(), instance.end());
    }
    Send(MessageType::EnumReply, request.sequence, payload);
}

// Lists the device nodes in the same way as HandleEnum: a count, then fixed entries with their
// texts behind them. Without a lister the reply is a count of zero, not an error.
VOID CConnection::HandleEnumDevices(const Frame& request) {
    if (!request.payload.empty()) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::vector<DeviceNode> nodes;
    if (m_Server.m_DeviceLister) {
        std::lock_guard driver(m_Server.m_DriverLock);
        nodes = m_Server.m_DeviceLister();
    }
    // Joins a list of ids with a zero after each: "A" and "BC" become five bytes. An empty list
    // gives no bytes, and no further zero marks the end, since the entry holds the length.
    auto multi = [](const std::vector<std::string>& ids) {
        std::string text;
        for (const std::string& id : ids) {
            text += id;
            text.push_back('\0');
        }
        return text;
    };
    std::vector<uint8_t> payload;
    Append(&payload, uint32_t(nodes.size()));
    for (const DeviceNode& node : nodes) {
        const std::string hardwareIds = multi(node.hardwareIds);
        const std::string compatibleIds = multi(node.compatibleIds);
        // This order is part of the format and must match the lengths in the entry, because the
        // client finds each text by adding up the lengths before it.
        const std::string* texts[] = {&node.instanceId, &node.parent,    &hardwareIds,      &compatibleIds,
                                      &node.service,    &node.driverKey, &node.description, &node.friendlyName};
        DeviceNodeEntry entry{};
        entry.instanceIdBytes = uint32_t(node.instanceId.size());
        entry.parentBytes = uint32_t(node.parent.size());
        entry.hardwareIdsBytes = uint32_t(hardwareIds.size());
        entry.compatibleIdsBytes = uint32_t(compatibleIds.size());
        entry.serviceBytes = uint32_t(node.service.size());
        entry.driverKeyBytes = uint32_t(node.driverKey.size());
        entry.descriptionBytes = uint32_t(node.description.size());
        entry.friendlyNameBytes = uint32_t(node.friendlyName.size());
        Append(&payload, entry);
        for (const std::string* text : texts)
            payload.insert(payload.end(), text->begin(), text->end());
    }
    Send(MessageType::DeviceList, request.sequence, payload);
}

// Opens a path as a USB collection or as a driver's file, and records the handle in the set that
// later decides who answers it. A failure to open is told in OpenReply; Error is for a malformed
// request.
VOID CConnection::HandleOpen(const Frame& request) {
    OpenRequest body{};
    std::u16string path;
    // Take comes first because it proves that the payload is at least as long as the body, so the
    // subtraction after it cannot wrap.
    if (!Take(request.payload, 0, &body) || body.pathBytes == 0 ||
        request.payload.size() - sizeof(body) < body.pathBytes ||
        !Utf8ToUtf16(request.payload.data() + sizeof(body), body.pathBytes, &path)) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    // Bytes after the path are the create request's further parameters.
    const size_t extraAt = sizeof(body) + body.pathBytes;
    const ULONG extraBytes = ULONG(request.payload.size() - extraAt);
    wdk::iomgr::FileHandle handle = 0;
    // This value stands only when the limit below is reached; both other branches write their own
    // status.
    NTSTATUS status = STATUS_QUOTA_EXCEEDED;
    if (m_Handles.size() + m_HidHandles.size() >= kMaxHandles) {
        DbgPrint("[CConnection::HandleOpen] client %u already has %zu handles open\n", m_Client, m_Handles.size());
    } else if (m_Server.m_Usb != nullptr && m_Server.m_Usb->Open(m_Client, path, &status, &handle)) {
        // A USB device's HID collection: the host answers it, not a driver.
        if (NT_SUCCESS(status))
            m_HidHandles.insert(handle);
        // True from the USB side means that the path is one of its own. A failure is then answered
        // here and the driver is not asked.
        std::vector<uint8_t> payload;
        Append(&payload, OpenReply{status, 0, NT_SUCCESS(status) ? handle : 0});
        Send(MessageType::OpenReply, request.sequence, payload);
        return;
    } else {
        std::lock_guard driver(m_Server.m_DriverLock);
        status = wdk::iomgr::OpenFile(m_Client, path, &handle,
                                      extraBytes != 0 ? request.payload.data() + extraAt : nullptr, extraBytes);
    }
    // The handle is recorded only on success, and a failed open reports 0 instead of whatever the
    // call left in it.
    if (NT_SUCCESS(status))
        m_Handles.insert(handle);
    else
        handle = 0;
    std::vector<uint8_t> payload;
    Append(&payload, OpenReply{status, 0, handle});
    Send(MessageType::OpenReply, request.sequence, payload);
}

// Closes a handle of this client. Both sets belong to the connection, so one client cannot close
// another's handle by its number.
VOID CConnection::HandleClose(const Frame& request) {
    CloseRequest body{};
    if (request.payload.size() != sizeof(body)) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&body, request.payload.data(), sizeof(body));
    // Erasing tests for the handle and removes it in one step, so closing it a second time finds
    // nothing and gets STATUS_INVALID_HANDLE.
    if (m_HidHandles.erase(body.handle) != 0) {
        SendStatus(MessageType::StatusReply, request.sequence, m_Server.m_Usb->Close(m_Client, body.handle));
        return;
    }
    if (m_Handles.erase(body.handle) == 0) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    // Handles of pins and plain files share m_Handles, so every close passes here. The session
    // goes first, so that it does not use a pin whose file is already closed.
    m_Server.m_Pins.Remove(m_Client, body.handle);
    NTSTATUS status;
    {
        std::lock_guard driver(m_Server.m_DriverLock);
        status = wdk::iomgr::CloseFile(body.handle);
    }
    SendStatus(MessageType::StatusReply, request.sequence, status);
}

// The payload is the body, the input bytes and then the output buffer as the client had it. The
// handle's set decides whether the USB side or the driver answers.
VOID CConnection::HandleDeviceControl(const Frame& request) {
    IoctlRequest body{};
    // The two lengths are added in 64 bits. In 32 bits, 0xFFFFFFFF and 1 would add up to 0 and
    // match an empty payload.
    if (!Take(request.payload, 0, &body) ||
        request.payload.size() - sizeof(body) != uint64_t(body.inputBytes) + body.outputBytes) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    const uint8_t* input = request.payload.data() + sizeof(body);
    // The output buffer starts with the client's own bytes, so a driver that reads it before
    // writing sees what the client put there.
    std::vector<uint8_t> output(input + body.inputBytes, input + body.inputBytes + body.outputBytes);
    if (m_HidHandles.count(body.handle) != 0) {
        ULONG answered = 0;
        const NTSTATUS status = m_Server.m_Usb->Control(m_Client, body.handle, body.ioControlCode, &output, &answered);
        Send(MessageType::IoctlReply, request.sequence, IoctlReplyPayload(status, answered, output.data(), answered));
        return;
    }
    if (m_Handles.count(body.handle) == 0) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    ULONG returned = 0;
    ULONG_PTR information = 0;
    NTSTATUS status;
    {
        std::lock_guard driver(m_Server.m_DriverLock);
        // Empty buffers are passed as null, so the driver never gets a pointer that has no bytes
        // behind it.
        status = wdk::iomgr::DeviceIoControl(body.handle, body.ioControlCode, body.inputBytes != 0 ? input : nullptr,
                                             body.inputBytes, output.empty() ? nullptr : output.data(),
                                             body.outputBytes, &returned, &information);
    }
    Send(MessageType::IoctlReply, request.sequence, IoctlReplyPayload(status, information, output.data(), returned));
}

// Everything after the body is the report, passed on whole. Only handles opened through the USB
// side are accepted; a driver's handle gets STATUS_INVALID_HANDLE.
VOID CConnection::HandleHidWrite(const Frame& request) {
    HidWriteRequest body{};
    if (!Take(request.payload, 0, &body) || m_HidHandles.count(body.handle) == 0) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    const NTSTATUS status = m_Server.m_Usb->Write(m_Client, body.handle, request.payload.data() + sizeof(body),
                                                  request.payload.size() - sizeof(body));
    SendStatus(MessageType::StatusReply, request.sequence, status);
}

VOID CConnection::HandleMachine(const Frame& request) {
    MessageType type{};
    std::vector<uint8_t> payload;
    AnswerMachine(request, &type, &payload);
    Send(type, request.sequence, payload);
}

// Carries out a machine request and fills in the reply without sending it. StreamGoesOn relies on
// this to hold an answer back, while HandleMachine sends it at once.
VOID CConnection::AnswerMachine(const Frame& request, MessageType* type, std::vector<uint8_t>* payload) {
    MachineRequest body{};
    payload->clear();
    *type = MessageType::Error;
    if (!Take(request.payload, 0, &body)) {
        Append(payload, StatusReply{STATUS_INVALID_PARAMETER});
        return;
    }
    if (!m_Server.m_MachineHandler) {
        Append(payload, StatusReply{STATUS_ACCESS_DENIED});
        return;
    }
    const std::vector<uint8_t> input(request.payload.begin() + sizeof(body), request.payload.end());
    std::vector<uint8_t> data;
    NTSTATUS status;
    if (IsClockOp(body.op)) {
        // Not through the driver lock: a driver request that waits on the
        // clock holds it until the clock has moved.
        ULONGLONG now = 0;
        // Clock operations take no input, so extra bytes are refused before the clock is touched.
        if (!input.empty()) {
            status = STATUS_INVALID_PARAMETER;
        } else if (MachineOp(body.op) == MachineOp::ClockAdvance) {
            status = m_Server.m_Clock.Advance(body.arg0, &now);
        } else if (MachineOp(body.op) == MachineOp::ClockStall) {
            status = m_Server.m_Clock.Stall(body.arg0, &now);
        } else {
            status = m_Server.m_Clock.RunUntilIdle(&now);
        }
        // The time reached is reported only on success; a failed operation answers with a data
        // length of zero.
        if (NT_SUCCESS(status)) {
            Append(&data, ClockTime{now});
        }
    } else {
        // A power change goes through the driver: one thread at a time there.
        std::lock_guard driver(m_Server.m_DriverLock);
        status = m_Server.m_MachineHandler(body, input, &data);
    }
    *type = MessageType::MachineReply;
    Append(payload, MachineReply{status, uint32_t(data.size())});
    payload->insert(payload->end(), data.begin(), data.end());
}

// Plays or records a whole stream within one request. The thread stays here until it ends, and
// meanwhile StreamGoesOn does the sending and reading that Run would do.
VOID CConnection::HandleStream(const Frame& request) {
    StreamRequest body{};
    if (!Take(request.payload, 0, &body)) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    const PcmFormat format{body.sampleRate, body.channels, body.bitsPerSample};
    // The product needs 64 bits: 0x40000000 frames of 4 bytes would come out as 0 in 32 bits and
    // pass the size check.
    const uint64_t bytes = uint64_t(body.frames) * format.FrameBytes();
    const uint64_t carried = request.payload.size() - sizeof(body);
    const bool owned = m_Handles.count(body.filter) != 0;
    // Render carries its frames; a capture's reply must fit in one frame.
    const bool capture = carried == 0 && body.frames != 0;
    // A frame size of zero is refused here also because the reply divides by it. A request for
    // zero frames without data counts as playing nothing and passes.
    if (format.FrameBytes() == 0 || bytes > kMaxPayload - sizeof(StreamReply) || (!capture && carried != bytes)) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    if (!owned) {
        SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    // The driver lock is handed over instead of being taken here, since holding it for the whole
    // stream would shut out the other clients.
    CAudioClient engine(m_Server.m_DriverLock, m_Server.m_Clock, [this] { return StreamGoesOn(); });
    DbgPrint("[CConnection::HandleStream] client %u %s %u frames, pin %u\n", m_Client, capture ? "records" : "plays",
             body.frames, body.pinId);
    // Room for the reply is kept at the front and filled in once the status is known.
    std::vector<uint8_t> payload(sizeof(StreamReply));
    NTSTATUS status;
    std::vector<BYTE> recorded;
    if (capture) {
        status = engine.Record(body.filter, body.pinId, format, body.frames, &recorded);
    } else {
        status = engine.Play(body.filter, body.pinId, format, request.payload.data() + sizeof(body), SIZE_T(bytes));
    }
    // A failed stream reports no frames and carries none.
    if (!NT_SUCCESS(status))
        recorded.clear();
    // A recording reports the frames it really got: 400 bytes at 4 bytes a frame make 100, even if
    // more were asked for.
    const StreamReply reply{status, !NT_SUCCESS(status) ? 0u
                                    : capture           ? uint32_t(recorded.size() / format.FrameBytes())
                                                        : body.frames};
    std::memcpy(payload.data(), &reply, sizeof(reply));
    payload.insert(payload.end(), recorded.begin(), recorded.end());
    Send(MessageType::StreamReply, request.sequence, payload);
    // StreamGoesOn may have left a clock answer waiting. It goes out after the stream's reply, so
    // the client hears of the stream's end first.
    SendDeferred();
}

// Serves the requests on a single pin. PinOpen answers with OpenReply and returns early; the
// others fill in the same reply and meet at the end.
VOID CConnection::HandlePin(const Frame& request) {
    CPinSessions& pins = m_Server.m_Pins;
    PinStatusReply reply{};
    std::vector<uint8_t> data;
    NTSTATUS status;
    switch (MessageType(request.type)) {
    case MessageType::PinOpen: {
        PinOpenRequest body{};
        if (!Take(request.payload, 0, &body) || request.payload.size() - sizeof(body) != body.formatBytes) {
            SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
            return;
        }
        if (m_Handles.count(body.filter) == 0) {
            SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
            return;
        }
        wdk::iomgr::FileHandle pin = 0;
        status = STATUS_QUOTA_EXCEEDED;
        if (m_Handles.size() < kMaxHandles) {
            const std::vector<uint8_t> format(request.payload.begin() + sizeof(body), request.payload.end());
            status = pins.Open(m_Client, body.filter, body.pinId, format, &pin);
        }
        // A pin is recorded like any other handle, so it counts toward the limit and HandleClose
        // can close it.
        if (NT_SUCCESS(status))
            m_Handles.insert(pin);
        std::vector<uint8_t> payload;
        Append(&payload, OpenReply{status, 0, NT_SUCCESS(status) ? pin : 0});
        Send(MessageType::OpenReply, request.sequence, payload);
        return;
    }
    case MessageType::PinState: {
        PinStateRequest body{};
        if (request.payload.size() != sizeof(body)) {
            SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
            return;
        }
        std::memcpy(&body, request.payload.data(), sizeof(body));
        // No look into m_Handles is needed for these requests: the client's number goes along with
        // the pin, and an unknown pin comes back as STATUS_INVALID_HANDLE, which is dealt with
        // below.
        status = pins.SetState(m_Client, body.pin, body.state, &reply);
        break;
    }
    case MessageType::PinWrite: {
        PinHandle body{};
        if (!Take(request.payload, 0, &body)) {
            SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
            return;
        }
        status = pins.Write(m_Client, body.pin, request.payload.data() + sizeof(body),
                            request.payload.size() - sizeof(body), &reply);
        break;
    }
    case MessageType::PinRead: {
        PinReadRequest body{};
        if (request.payload.size() != sizeof(body)) {
            SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
            return;
        }
        std::memcpy(&body, request.payload.data(), sizeof(body));
        // The amount is capped so that the data and the reply in front of it fit into one frame,
        // however much the client asks for.
        status = pins.Read(m_Client, body.pin, std::min<uint32_t>(body.maxBytes, kMaxPayload - sizeof(reply)), &data,
                           &reply);
        break;
    }
    // Only PinStatus arrives here, since HandleRequest passes on no other type without a case
    // above.
    default: {
        PinHandle body{};
        if (request.payload.size() != sizeof(body)) {
            SendStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
            return;
        }
        std::memcpy(&body, request.payload.data(), sizeof(body));
        status = pins.Status(m_Client, body.pin, &reply);
        break;
    }
    }
    // An unknown handle is answered with Error, as in the other handlers. Other failures travel in
    // the reply's own status field.
    if (status == STATUS_INVALID_HANDLE) {
        SendStatus(MessageType::Error, request.sequence, status);
        return;
    }
    reply.status = status;
    std::vector<uint8_t> payload;
    Append(&payload, reply);
    payload.insert(payload.end(), data.begin(), data.end());
    Send(MessageType::PinStatusReply, request.sequence, payload);
}

// Tells the running stream whether to continue and keeps the connection alive meanwhile: it sends
// posted events, notices a client that has gone and, on a stepped clock, serves clock requests.
bool CConnection::StreamGoesOn() {
    if (m_bStopping || !SendPosted())
        return false;
    // A client that has closed its side is not there to hear the end.
    pollfd waits[2] = {{m_Socket, POLLRDHUP, 0}, {m_Process, POLLIN, 0}};
    // The timeout of 0 only looks and never waits, so the stream is not held up.
    if (::poll(waits, 2, 0) < 0 || (waits[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
        ProcessEnded(waits[1].revents))
        return false;
    if (!m_Server.m_Clock.Stepped())
        return true;
    // The stream moves on only with the clock: the client's next clock
    // request is served here. Its answer waits until the stream is seen to
    // go on, so an answer to the stream comes before the answer to the
    // request that ended it. Other requests wait for the stream's end.
    SendDeferred();
    // Only the front of the queue counts. A clock request behind an Open waits with it, so
    // requests are never carried out of order.
    auto clockRequestNext = [this] {
        MachineRequest body{};
        return !m_ReadAhead.empty() && m_ReadAhead.front().type == uint32_t(MessageType::Machine) &&
               Take(m_ReadAhead.front().payload, 0, &body) && IsClockOp(body.op);
    };
    // A request already waiting is served without another Pump, which could cost up to
    // kStreamWaitMs.
    if (!clockRequestNext() && !Pump(kStreamWaitMs))
        return false;
    if (!clockRequestNext())
        return true;
    const Frame request = std::move(m_ReadAhead.front());
    m_ReadAhead.pop_front();
    // The clock moves now, but the answer is only stored. There is room for one, which is enough
    // because the previous one was sent above.
    AnswerMachine(request, &m_DeferredType, &m_DeferredPayload);
    m_DeferredSequence = request.sequence;
    m_bDeferred = true;
    return true;
}

// Sends the stored clock answer, if there is one. The flag is cleared first, so an answer goes out
// only once.
VOID CConnection::SendDeferred() {
    if (m_bDeferred) {
        m_bDeferred = false;
        Send(m_DeferredType, m_DeferredSequence, m_DeferredPayload);
    }
}

// Takes a map reply straight from ParseFrames and leaves its address for Map to collect. A late or
// unasked reply is dropped, since nobody would ever remove its entry.
VOID CConnection::RouteMapReply(const Frame& frame) {
    MapReplyBody body{};
    if (frame.payload.size() != sizeof(body)) {
        SendStatus(MessageType::Error, frame.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&body, frame.payload.data(), sizeof(body));
    // Only a reply to a request still waiting counts.
    if (m_MapsPending.count(body.mappingId) != 0)
        m_MapReplies[body.mappingId] = body.address;
}

// Asks the client to map a piece of the arena and waits for the address. It returns 0 if that is
// impossible, refused or too late. It is called with the driver lock held, which it gives up for
// the wait.
ULONGLONG CConnection::Map(const wdk::iomgr::UserMapping& mapping) {
    // The driver maps for the client whose request it is serving, which this
    // connection's own thread makes; only that thread reads the answer.
    if (std::this_thread::get_id() != m_ThreadId || mapping.arenaOffset < 0 || m_bInputEnded || m_bBroken ||
        m_bStopping)
        return 0;
    const MapRequestBody body{mapping.mappingId, uint64_t(mapping.arenaOffset), uint64_t(mapping.length)};
    std::vector<uint8_t> payload;
    Append(&payload, body);
    // Other clients reach the driver while this one takes its time to answer.
    CDriverLock::CReleased released(m_Server.m_DriverLock);
    // The id must be noted before anything is read, or RouteMapReply would drop the answer as one
    // nobody waits for.
    m_MapsPending.insert(mapping.mappingId);
    const auto deadline = std::chrono::steady_clock::now() + kMapReplyTimeout;
    // These sequence numbers are the host's own count. The answer is matched by its mapping id,
    // not by the sequence.
    if (Send(MessageType::MapRequest, m_MapSequence++, payload)) {
        // Requests that arrive during the wait are only queued; Run serves them once the current
        // one is finished.
        while (m_MapReplies.count(mapping.mappingId) == 0 && !m_bStopping &&
               std::chrono::steady_clock::now() < deadline && Pump(MillisecondsUntil(deadline))) {
        }
    }
    m_MapsPending.erase(mapping.mappingId);
    ULONGLONG address = 0;
    // Looked up however the loop ended, because the reply may have come in with the last bytes
    // before the connection closed.
    auto it = m_MapReplies.find(mapping.mappingId);
    if (it != m_MapReplies.end()) {
        address = it->second;
        m_MapReplies.erase(it);
    }
    return address;
}

}  // namespace cardhost
