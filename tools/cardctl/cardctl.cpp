// cardctl: talks to a running card host as a client process would. Lists the
// device interfaces, reads and writes kernel-streaming properties with hex
// bytes, sends private control codes, plays a WAV file into a render pin and
// records a capture pin into a WAV file.
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cardhost/client.h"

#include <unistd.h>

namespace {

constexpr uint32_t kIoctlKsProperty = 0x002F0003;  // IOCTL_KS_PROPERTY
constexpr uint32_t kPropertyGet = 0x00000001;
constexpr uint32_t kPropertySet = 0x00000002;
constexpr uint32_t kPropertyTopology = 0x10000000;
constexpr int32_t kStatusSuccess = 0;

const std::map<std::string, std::string> kCategories = {
    {"audio", "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"},
    {"render", "{65E8773E-8F56-11D0-A3B9-00A0C9223196}"},
    {"capture", "{65E8773D-8F56-11D0-A3B9-00A0C9223196}"},
    {"topology", "{DDA54A40-1E4C-11D1-A050-405705C10000}"},
};

#ifndef CARDCTL_DEFAULT_RUN_DIR
#error "the build names the run folder ./run gives the card host"
#endif

const char kUsage[] =
    "usage: cardctl [--run-dir DIR | --port N --secret FILE] COMMAND | cardctl --help\n"
    "  (the run folder defaults to the one ./run starts the card host with)\n"
    "  list [audio|render|capture|topology|GUID]\n"
    "  get PATH SETGUID ID [--pin N | --node N] [--instance HEX] [--size N] [--value HEX]\n"
    "  set PATH SETGUID ID HEX [--pin N | --node N] [--instance HEX]\n"
    "  ioctl PATH CODE [--in HEX] [--out N]\n"
    "  play PATH PIN FILE.wav\n"
    "  record PATH PIN FILE.wav FRAMES [--rate HZ]\n"
    "  session PATH [SCRIPT]  (pin sessions on one filter; the script, one command a line, from the file or stdin:)\n"
    "    open NAME PIN FORMAT   FORMAT: pcm:RATE:CH:BITS | ext:RATE:CH:BITS[:MASK] | dsound:RATE:CH:BITS | hex:BYTES\n"
    "    run|pause|stop|status|close NAME | feed NAME FILE.wav | drain NAME | wait MS\n"
    "    get NAME SETGUID ID [--node N] [--instance HEX] [--size N] | set NAME SETGUID ID HEX [--node N] [--instance "
    "HEX]\n"
    "    support NAME SETGUID ID [--node N] [--size N] | read NAME FILE.wav FRAMES\n"
    "  hook TOPOLOGY PATH [STEP]...  (a hook target for PATH in group 1, then its steps:)\n"
    "    COMMAND VERB HEX | open play|record RATE CH BITS [frames N] | feed FILE.wav | take FILE.wav MS | close\n"
    "  converter TOPOLOGY speed [1|2]\n"
    "  converter TOPOLOGY play WAVEPATH FILE.wav  (through a converter connection of its own)\n"
    "  converter TOPOLOGY ring FILE --ms N  (what converter 0's ring receives meanwhile)\n"
    "  machine jack INDEX in|out | machine headphone in|out | machine dsp\n"
    "  machine played CHANNEL FILE.wav  (what a playback DMA channel played since the last take, in its latest\n"
    "                                   format)\n"
    "  machine register OFFSET [WIDTH] | machine serial spi|twowire|ac97 ADDRESS | machine gpio\n"
    "  machine suspend | machine resume | machine cycle [COUNT]\n"
    "  machine card remove | machine card insert\n"
    "  machine usb N plug|unplug | machine usb N gpio BITS | machine usb N key ROW COLUMN press|release\n"
    "  machine capture CHANNEL silence|tone:HZ|noise:SEED|wav:PATH|loopback:CHANNEL\n"
    "  machine spdif-in INPUT RATE  (the receiver's input 0 or 1 locked at RATE; 0: not locked)\n"
    "  machine spdif-out  (the transmitter's rate, channel-status rate byte, non-audio flag and gate)\n"
    "  machine spdif-capture FILE  (append what the transmitter sent since the last take, raw 16-bit stereo)\n"
    "  machine registry KEY  (a key's subkeys and values, KEY as \\Registry\\Machine\\...)\n"
    "  machine flash read FILE | machine flash write FILE [OFFSET] | machine flash corrupt OFFSET [MASK]\n"
    "  machine hdmi messages [FIRST] | machine hdmi state | machine hdmi noise HEX\n"
    "  machine hdmi silent on|off | machine hdmi noack on|off | machine kernel\n"
    "  machine advance US | machine idle | machine stall US  (a host on the stepped clock: its time moves on\n"
    "    by US microseconds, what is due now runs, or the processor spins US microseconds while the card goes\n"
    "    on; prints the machine's time)\n"
    "  (machine requests: a host started with --test-hooks only)\n";

// The connection Fail asks for the host's reason for a refusal.
cardhost::Client* s_Connection = nullptr;

int Fail(const char* what, int32_t status) {
    if (status == cardhost::Client::kNoAnswer) {
        std::fprintf(stderr,
                     "cardctl: %s failed: the card host closed the connection (it stopped, or the request was "
                     "larger than the %u bytes it takes)\n",
                     what, unsigned(cardhost::kMaxPayload));
        return 1;
    }
    const char* name = cardhost::StatusName(status);
    std::string reason;
    if (s_Connection != nullptr && s_Connection->LastReason(&reason) == kStatusSuccess && !reason.empty())
        reason = ": " + reason;
    else
        reason.clear();
    std::fprintf(stderr, "cardctl: %s failed: %s (0x%08X)%s\n", what, name != nullptr ? name : "status",
                 unsigned(status), reason.c_str());
    return 1;
}

// An argument cardctl cannot use: main prints the message (and the usage
// when the command line's shape is wrong) and exits with 2.
struct ArgumentError {
    std::string message;
    bool usage = false;
};

int NoHost() {
    std::fputs("cardctl: no card host is running (start it with ./run)\n", stderr);
    return 1;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        bytes->push_back(uint8_t(value));
    }
    return true;
}

std::string HexBytes(const uint8_t* data, size_t bytes) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", data[i]);
        text += digits;
    }
    return text;
}

// Options after the positional arguments: "--name value".
struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;
};

// The options any command may carry, each with a value.
const char* const kOptionNames[] = {"run-dir", "port",  "secret", "pin", "node", "instance",
                                    "size",    "value", "in",     "out", "rate", "ms"};
const char* const kCommands[] = {"list",   "get",  "set",       "ioctl",   "play",
                                 "record", "hook", "converter", "session", "machine"};

// Splits a command's words; an unknown option or one without its value is
// an argument error that names it.
void SplitArguments(const std::vector<std::string>& args, Options* options) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            const std::string name = args[i].substr(2);
            if (std::find(std::begin(kOptionNames), std::end(kOptionNames), name) == std::end(kOptionNames))
                throw ArgumentError{"unknown option " + args[i], true};
            if (i + 1 >= args.size())
                throw ArgumentError{"option " + args[i] + " needs a value"};
            options->named[name] = args[i + 1];
            ++i;
        } else {
            options->positional.push_back(args[i]);
        }
    }
}

// The command line: its options, then a command cardctl knows.
void SplitCommandLine(const std::vector<std::string>& args, Options* options) {
    SplitArguments(args, options);
    if (options->positional.empty())
        throw ArgumentError{"no command", true};
    const std::string& command = options->positional[0];
    if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands))
        throw ArgumentError{"unknown command '" + command + "'", true};
}

// A whole number, decimal or 0x-prefixed hex, from 0 to `maximum`; anything
// else is an argument error that names `what`.
uint32_t Number(const std::string& text, const char* what, uint32_t maximum = UINT32_MAX) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno == ERANGE) {
        throw ArgumentError{std::string(what) + " '" + text + "' is not a whole number"};
    }
    if (value > maximum) {
        throw ArgumentError{std::string(what) + " " + text + " is above " + std::to_string(maximum)};
    }
    return uint32_t(value);
}

// The largest value a property or control reply can carry: the host refuses
// larger frames.
constexpr uint32_t kMaxValueBytes = cardhost::kMaxPayload - 4096;

// Hex bytes (two digits each) appended to `bytes`; anything else is an
// argument error that names `what`.
void HexArgument(const std::string& text, const char* what, std::vector<uint8_t>* bytes) {
    if (!ParseHexBytes(text, bytes)) {
        throw ArgumentError{std::string(what) + " '" + text + "' is not hex bytes (two digits each)"};
    }
}

// KSPROPERTY, then KSP_PIN's or KSNODEPROPERTY's two ULONGs, then any further instance bytes.
void PropertyRequest(const Options& options, uint32_t flags, std::vector<uint8_t>* request) {
    cardhost::Guid set{};
    if (!cardhost::ParseGuid(options.positional[2], &set))
        throw ArgumentError{"SETGUID '" + options.positional[2] + "' is not a GUID ({XXXXXXXX-XXXX-...})"};
    const uint32_t id = Number(options.positional[3], "ID");
    auto node = options.named.find("node");
    if (node != options.named.end())
        flags |= kPropertyTopology;
    request->assign(set.begin(), set.end());
    for (uint32_t value : {id, flags})
        request->insert(request->end(), reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
    for (const char* name : {"pin", "node"}) {
        auto found = options.named.find(name);
        if (found == options.named.end())
            continue;
        const uint32_t words[2] = {Number(found->second, name == std::string("pin") ? "--pin" : "--node"), 0};
        request->insert(request->end(), reinterpret_cast<const uint8_t*>(words),
                        reinterpret_cast<const uint8_t*>(words) + 8);
    }
    auto instance = options.named.find("instance");
    if (instance != options.named.end())
        HexArgument(instance->second, "--instance", request);
}

int List(cardhost::Client& client, const Options& options) {
    cardhost::Guid category{};
    if (options.positional.size() > 1) {
        auto named = kCategories.find(options.positional[1]);
        const std::string text = named != kCategories.end() ? named->second : options.positional[1];
        if (!cardhost::ParseGuid(text, &category)) {
            std::fprintf(stderr, "cardctl: bad category %s\n", options.positional[1].c_str());
            return 2;
        }
    }
    std::vector<cardhost::InterfaceInfo> interfaces;
    const int32_t status = client.Enumerate(category, &interfaces);
    if (status != kStatusSuccess)
        return Fail("enumeration", status);
    for (const auto& item : interfaces)
        std::printf("%s %s %s\n", cardhost::FormatGuid(item.category).c_str(), item.path.c_str(),
                    item.instanceId.c_str());
    return 0;
}

// Sends one request on a handle of its own; `output` comes back with the
// bytes the driver returned.
int Control(cardhost::Client& client, const std::string& path, uint32_t code, const std::vector<uint8_t>& input,
            std::vector<uint8_t>* output) {
    uint64_t handle = 0;
    int32_t status = client.Open(path, &handle);
    if (status != kStatusSuccess)
        return Fail("open", status);
    uint32_t information = 0;
    status = client.DeviceControl(handle, code, input, output, &information);
    client.Close(handle);
    if (status != kStatusSuccess)
        return Fail("request", status);
    output->resize(std::min<size_t>(information, output->size()));
    return 0;
}

// The sample width a file is played at: its own for 24- and 32-bit PCM, else 16.
uint16_t PlayBits(const SF_INFO& info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 16;
    }
}

// A WAV file opened for reading, or null with the reason printed: missing,
// not a file, not a WAV file, or a WAV file the sound library cannot read.
// The header is checked first: given anything else, the library would try
// its other decoders, and they speak on their own.
SNDFILE* OpenSound(const std::string& path, SF_INFO* info) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cardctl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    char header[12] = {};
    const size_t got = std::fread(header, 1, sizeof(header), file);
    std::fclose(file);
    const std::string riff(header, 4);
    if (got != sizeof(header) || (riff != "RIFF" && riff != "RF64") || std::string(header + 8, 4) != "WAVE") {
        std::fprintf(stderr, "cardctl: %s is not a WAV file\n", path.c_str());
        return nullptr;
    }
    SNDFILE* sound = sf_open(path.c_str(), SFM_READ, info);
    if (sound == nullptr)
        std::fprintf(stderr, "cardctl: cannot read %s as a WAV file: %s\n", path.c_str(), sf_strerror(nullptr));
    return sound;
}

// Says why a stream was refused. STATUS_NO_MATCH: the pin takes no such
// format, and the formats it takes come from its data ranges.
int StreamFailed(cardhost::Client& client, const std::string& path, const char* what, uint32_t pin, uint32_t rate,
                 uint16_t channels, uint16_t bits, int32_t status) {
    constexpr int32_t kStatusNoMatch = int32_t(0xC0000272);
    if (status != kStatusNoMatch)
        return Fail(what, status);
    // KSP_PIN for KSPROPERTY_PIN_DATARANGES; the answer is a KSMULTIPLE_ITEM
    // of KSDATARANGE_AUDIO, each padded to 8 bytes.
    cardhost::Guid pinSet{};
    cardhost::ParseGuid("{8C134960-51AD-11CF-878A-94F801C10000}", &pinSet);
    std::vector<uint8_t> request(pinSet.begin(), pinSet.end());
    for (uint32_t value : {3u, kPropertyGet, pin, 0u})
        request.insert(request.end(), reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
    std::vector<uint8_t> ranges(4096);
    uint64_t filter = 0;
    uint32_t information = 0;
    int32_t asked = client.Open(path, &filter);
    if (asked == kStatusSuccess) {
        asked = client.DeviceControl(filter, kIoctlKsProperty, request, &ranges, &information);
        client.Close(filter);
    }
    // Each range as "A" or "A to B", once.
    std::vector<std::string> rates;
    std::vector<std::string> widths;
    uint32_t mostChannels = 0;
    auto word = [&ranges](size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, ranges.data() + at, 4);
        return value;
    };
    auto add = [](std::vector<std::string>* list, uint32_t low, uint32_t high) {
        const std::string text = std::to_string(low) + (low == high ? "" : " to " + std::to_string(high));
        if (std::find(list->begin(), list->end(), text) == list->end())
            list->push_back(text);
    };
    constexpr size_t kRangeBytes = 84;  // KSDATARANGE (64) and the audio range's five ULONGs
    for (size_t at = 8; asked == kStatusSuccess && at + kRangeBytes <= std::min<size_t>(information, ranges.size());
         at += (word(at) + 7) & ~size_t(7)) {
        if (word(at) < kRangeBytes)
            break;
        mostChannels = std::max(mostChannels, word(at + 64));
        add(&widths, word(at + 68), word(at + 72));
        add(&rates, word(at + 76), word(at + 80));
    }
    auto join = [](const std::vector<std::string>& list) {
        std::string text;
        for (size_t i = 0; i < list.size(); ++i)
            text += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + list[i];
        return text;
    };
    if (rates.empty()) {
        std::fprintf(stderr, "cardctl: %s failed: pin %u takes no %u Hz %u-channel %u-bit stream\n", what, pin, rate,
                     unsigned(channels), unsigned(bits));
    } else {
        std::fprintf(stderr,
                     "cardctl: %s failed: pin %u takes no %u Hz %u-channel %u-bit stream; it takes %s Hz, %s bits, "
                     "up to %u channels\n",
                     what, pin, rate, unsigned(channels), unsigned(bits), join(rates).c_str(), join(widths).c_str(),
                     mostChannels);
    }
    return 1;
}

int Play(cardhost::Client& client, const Options& options) {
    const uint32_t pin = Number(options.positional[2], "PIN");
    SF_INFO info{};
    SNDFILE* file = OpenSound(options.positional[3], &info);
    if (file == nullptr) {
        return 1;
    }
    // Samples come left-justified in 32 bits; the top bytes of each are sent.
    std::vector<int32_t> samples(size_t(info.frames) * size_t(info.channels));
    const sf_count_t frames = sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    const uint16_t bits = PlayBits(info);
    const size_t sampleBytes = bits / 8;
    std::vector<uint8_t> pcm;
    pcm.reserve(size_t(frames) * size_t(info.channels) * sampleBytes);
    for (size_t i = 0; i < size_t(frames) * size_t(info.channels); ++i) {
        const uint32_t value = uint32_t(samples[i]);
        for (size_t b = 4 - sampleBytes; b < 4; ++b)
            pcm.push_back(uint8_t(value >> (8 * b)));
    }
    uint64_t filter = 0;
    int32_t status = client.Open(options.positional[1], &filter);
    if (status != kStatusSuccess)
        return Fail("open", status);
    status = client.Stream(filter, pin, uint32_t(info.samplerate), uint16_t(info.channels), bits, uint32_t(frames),
                           &pcm, false);
    client.Close(filter);
    if (status != kStatusSuccess)
        return StreamFailed(client, options.positional[1], "play", pin, uint32_t(info.samplerate),
                            uint16_t(info.channels), bits, status);
    std::printf("played %lld frames\n", static_cast<long long>(frames));
    return 0;
}

// Time as the host's clock counts it: cardctl moves a stepped host's clock
// on itself, and waits while a wall-clock host's runs.
class HostTime {
public:
    explicit HostTime(cardhost::Client& client)
        : m_Client(client), m_bStepped(client.SteppedClock()), m_Start(std::chrono::steady_clock::now()) {}

    void Pass(uint32_t ms) {
        if (m_bStepped) {
            m_Client.AdvanceClock(ms * 1000);
            m_SteppedMs += ms;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
    uint64_t ElapsedMs() const {
        if (m_bStepped)
            return m_SteppedMs;
        return uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_Start).count());
    }

private:
    cardhost::Client& m_Client;
    const bool m_bStepped;
    const std::chrono::steady_clock::time_point m_Start;
    uint64_t m_SteppedMs = 0;
};

// The hooked stream a hook command sequence works on.
struct HookStream {
    uint64_t topology = 0;
    uint64_t target = 0;
    cardhost::SharedRing ring;
    bool open = false;
};

// Plays a 16-bit WAV through the open playback stream, paced by the
// position the driver reports in header word 1, then stops the stream.
int HookFeed(cardhost::Client& client, HookStream& stream, const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = OpenSound(path, &info);
    if (file == nullptr) {
        return 1;
    }
    std::vector<int16_t> samples(size_t(info.frames) * size_t(info.channels));
    const sf_count_t frames = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    if (stream.ring.block != uint32_t(info.channels) * 2) {
        std::fputs("cardctl: the file's channels and 16 bits must be the stream's\n", stderr);
        return 1;
    }
    std::vector<uint8_t> pcm(size_t(frames) * stream.ring.block);
    std::memcpy(pcm.data(), samples.data(), pcm.size());
    // The whole ring first; then each frame the driver has read is refilled.
    const uint32_t size = stream.ring.frames;
    const size_t first = std::min(pcm.size(), size_t(size) * stream.ring.block);
    std::memcpy(stream.ring.area + 8, pcm.data(), first);
    std::memset(stream.ring.area + 8 + first, 0, size_t(size) * stream.ring.block - first);
    size_t offset = first;
    uint32_t index = 0;
    int32_t status = client.UvekRun(stream.topology, 1, stream.target, true);
    if (status != kStatusSuccess)
        return Fail("hook run", status);
    // A ring of silence after the file lets its end through the engine.
    uint64_t consumed = 0;
    HostTime time(client);
    while (consumed < uint64_t(frames) + size) {
        time.Pass(5);
        consumed += cardhost::Client::SharedRingFeed(stream.ring, &index, pcm, &offset);
    }
    status = client.UvekRun(stream.topology, 1, stream.target, false);
    if (status != kStatusSuccess)
        return Fail("hook stop", status);
    std::printf("fed %lld frames\n", static_cast<long long>(frames));
    return 0;
}

// Records `ms` of the open capture stream into a WAV file of its format.
int HookTake(cardhost::Client& client, HookStream& stream, const std::string& path, uint32_t ms, uint32_t rate,
             uint16_t channels, uint16_t bits) {
    int32_t status = client.UvekRun(stream.topology, 1, stream.target, true);
    if (status != kStatusSuccess)
        return Fail("hook run", status);
    std::vector<uint8_t> pcm;
    uint32_t index = 0;
    HostTime time(client);
    while (time.ElapsedMs() < ms) {
        time.Pass(5);
        cardhost::Client::SharedRingDrain(stream.ring, &index, &pcm);
    }
    uint32_t changed = 0;
    std::memcpy(&changed, stream.ring.area, 4);
    status = client.UvekRun(stream.topology, 1, stream.target, false);
    if (status != kStatusSuccess)
        return Fail("hook stop", status);
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_32);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cardctl: cannot write %s\n", path.c_str());
        return 1;
    }
    const sf_count_t frames = sf_count_t(pcm.size() / stream.ring.block);
    if (bits == 16) {
        std::vector<int16_t> samples(pcm.size() / 2);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
        sf_writef_short(file, samples.data(), frames);
    } else {
        std::vector<int32_t> samples(pcm.size() / 4);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
        sf_writef_int(file, samples.data(), frames);
    }
    sf_close(file);
    std::printf("took %lld frames%s\n", static_cast<long long>(frames),
                changed == 2 ? ", the source's format changed" : "");
    return 0;
}

// A hook target for a device path and its steps: hook commands, and one
// hooked stream opened, fed or recorded and closed. The target belongs to
// this process and goes with it.
int Hook(cardhost::Client& client, const Options& options) {
    const std::vector<std::string>& args = options.positional;
    HookStream stream;
    int32_t status = client.Open(args[1], &stream.topology);
    if (status != kStatusSuccess)
        return Fail("open", status);
    status = client.HookTarget(stream.topology, 1, args[2], &stream.target);
    int result = 0;
    if (status != kStatusSuccess) {
        result = Fail("hook target", status);
    } else {
        std::printf("target %llu\n", static_cast<unsigned long long>(stream.target));
    }
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    size_t i = 3;
    auto has = [&](size_t count) { return i + count <= args.size(); };
    while (result == 0 && i < args.size()) {
        const std::string& step = args[i];
        if (step == "open" && has(5)) {
            const bool playback = args[i + 1] == "play";
            rate = Number(args[i + 2], "RATE");
            channels = uint16_t(Number(args[i + 3], "CH", 0xFFFF));
            bits = uint16_t(Number(args[i + 4], "BITS", 0xFFFF));
            // The frames asked for (0: the driver's choice); the driver
            // answers those it holds.
            const bool asked = has(7) && args[i + 5] == "frames";
            uint32_t frames = asked ? Number(args[i + 6], "frames") : 0;
            const uint32_t block = uint32_t(channels) * bits / 8;
            const cardhost::UvekStreamFormat format = {channels, rate, block, bits, 1};
            status = client.UvekCreateStream(stream.topology, 1, stream.target, playback, format, &frames);
            if (status == kStatusSuccess)
                status = client.UvekMap(stream.topology, 1, stream.target, block, &stream.ring);
            if (status != kStatusSuccess || stream.ring.frames == 0) {
                result = Fail("hook stream", status);
                break;
            }
            stream.open = true;
            std::printf("stream %u frames\n", frames);
            i += asked ? 7 : 5;
        } else if (step == "feed" && has(2) && stream.open) {
            result = HookFeed(client, stream, args[i + 1]);
            i += 2;
        } else if (step == "take" && has(3) && stream.open) {
            result = HookTake(client, stream, args[i + 1], Number(args[i + 2], "MS"), rate, channels, bits);
            i += 3;
        } else if (step == "close" && stream.open) {
            status = client.UvekCloseStream(stream.topology, 1, stream.target);
            if (status != kStatusSuccess)
                result = Fail("hook close", status);
            stream.open = false;
            i += 1;
        } else if (has(3)) {
            std::vector<uint8_t> data;
            if (!ParseHexBytes(args[i + 2], &data)) {
                std::fputs(kUsage, stderr);
                result = 2;
                break;
            }
            status = client.HookCommand(stream.topology, 1, stream.target, Number(args[i], "COMMAND"),
                                        Number(args[i + 1], "VERB"), &data);
            if (status != kStatusSuccess) {
                result = Fail("hook command", status);
            } else {
                std::printf("%u %s\n", Number(args[i], "COMMAND"), HexBytes(data.data(), data.size()).c_str());
            }
            i += 3;
        } else {
            std::fputs(kUsage, stderr);
            result = 2;
        }
    }
    client.Close(stream.topology);
    return result;
}

// The converter connection: it belongs to this process and ends with it.
int Converter(cardhost::Client& client, const Options& options) {
    const std::vector<std::string>& args = options.positional;
    uint64_t topology = 0;
    int32_t status = client.Open(args[1], &topology);
    if (status != kStatusSuccess)
        return Fail("open", status);
    int result = 2;
    if (args[2] == "speed" && args.size() <= 4) {
        uint32_t speed = args.size() == 4 ? Number(args[3], "speed") : 0;
        status = client.ConverterSpeed(topology, args.size() == 4 ? 2 : 1, &speed);
        result = status == kStatusSuccess ? 0 : Fail("converter speed", status);
        if (result == 0)
            std::printf("speed %u\n", speed);
    } else if ((args[2] == "play" && args.size() == 5) || (args[2] == "ring" && args.size() == 4)) {
        uint16_t connection = 0;
        uint16_t converters = 0;
        status = client.ConverterOpen(topology, &connection, &converters);
        if (status != kStatusSuccess) {
            client.Close(topology);
            return Fail("converter open", status);
        }
        std::printf("connection %u converters %u\n", connection, converters);
        if (args[2] == "play") {
            Options play;
            play.positional = {"play", args[3], "0", args[4]};
            result = Play(client, play);
        } else {
            constexpr uint64_t kEvent = 0x7E57;
            cardhost::ConverterRing ring;
            status = client.ConverterMap(topology, connection, 0, kEvent, &ring);
            if (status != kStatusSuccess) {
                result = Fail("converter map", status);
            } else {
                uint32_t length = 0;
                uint32_t rate = 0;
                std::memcpy(&length, ring.block + 4, 4);
                std::memcpy(&rate, ring.block + 24, 4);
                std::printf("block %u data %u rate %u\n", ring.size, length, rate);
                uint32_t read = 0;
                std::memcpy(&read, ring.block + 8, 4);
                std::vector<uint8_t> data;
                const uint32_t ms = options.named.count("ms") != 0 ? Number(options.named.at("ms"), "--ms") : 1000;
                HostTime time(client);
                while (time.ElapsedMs() < ms) {
                    cardhost::Client::ConverterRead(ring, &read, &data);
                    // Any answer also brings the event signals sent meanwhile.
                    uint32_t speed = 0;
                    client.ConverterSpeed(topology, 1, &speed);
                    time.Pass(5);
                }
                const size_t signals = std::count(client.Signals().begin(), client.Signals().end(), kEvent);
                std::printf("bytes %zu offset %u changed %u running %u events %zu\n", data.size(), read, ring.block[16],
                            ring.block[17], signals);
                FILE* out = std::fopen(args[3].c_str(), "wb");
                if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
                    std::fprintf(stderr, "cardctl: cannot write %s\n", args[3].c_str());
                    result = 1;
                } else {
                    result = 0;
                }
                if (out != nullptr)
                    std::fclose(out);
                client.ConverterUnmap(topology, connection, 0);
            }
        }
        client.ConverterClose(topology, connection);
    }
    client.Close(topology);
    if (result == 2)
        std::fputs(kUsage, stderr);
    return result;
}

// The most frames one recording brings back: its reply is one frame of the
// protocol, 2-channel 16-bit.
constexpr uint32_t kMostRecordedFrames = (cardhost::kMaxPayload - sizeof(cardhost::StreamReply)) / 4;

int Record(cardhost::Client& client, const Options& options) {
    auto rate = options.named.find("rate");
    const uint32_t sampleRate = rate != options.named.end() ? Number(rate->second, "--rate") : 48000;
    if (sampleRate == 0)
        throw ArgumentError{"--rate 0 is not a sample rate"};
    const uint32_t pin = Number(options.positional[2], "PIN");
    const uint32_t frames = Number(options.positional[4], "FRAMES");
    if (frames == 0)
        throw ArgumentError{"FRAMES 0: a recording takes at least one frame"};
    if (frames > kMostRecordedFrames)
        throw ArgumentError{"FRAMES " + options.positional[4] + " is more than one recording brings back (at most " +
                            std::to_string(kMostRecordedFrames) + " frames of 2-channel 16-bit audio)"};
    uint64_t filter = 0;
    int32_t status = client.Open(options.positional[1], &filter);
    if (status != kStatusSuccess)
        return Fail("open", status);
    std::vector<uint8_t> pcm;
    status = client.Stream(filter, pin, sampleRate, 2, 16, frames, &pcm, true);
    client.Close(filter);
    if (status != kStatusSuccess)
        return StreamFailed(client, options.positional[1], "record", pin, sampleRate, 2, 16, status);
    SF_INFO info{};
    info.samplerate = int(sampleRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(options.positional[3].c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cardctl: cannot write %s\n", options.positional[3].c_str());
        return 1;
    }
    const sf_count_t recorded = sf_count_t(pcm.size() / 4);
    sf_writef_short(file, reinterpret_cast<const int16_t*>(pcm.data()), recorded);
    sf_close(file);
    std::printf("recorded %lld frames\n", static_cast<long long>(recorded));
    return 0;
}

// Writes a played signal, a header and its bytes, to a WAV file: 16-bit
// containers as 16-bit PCM, 32-bit ones as 32-bit PCM.
int WritePlayed(const std::vector<uint8_t>& data, const std::string& path) {
    cardhost::PlayedSignalHeader header{};
    if (data.size() < sizeof(header)) {
        std::fputs("cardctl: the played-signal reply is short\n", stderr);
        return 1;
    }
    std::memcpy(&header, data.data(), sizeof(header));
    if (header.channels == 0 || (header.containerBytes != 2 && header.containerBytes != 4)) {
        std::fputs("cardctl: the played-signal reply has no format\n", stderr);
        return 1;
    }
    SF_INFO info{};
    info.samplerate = int(header.sampleRate);
    info.channels = header.channels;
    info.format = SF_FORMAT_WAV | (header.containerBytes == 2 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_32);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cardctl: cannot write %s\n", path.c_str());
        return 1;
    }
    const uint8_t* bytes = data.data() + sizeof(header);
    const size_t frameBytes = size_t(header.channels) * header.containerBytes;
    const sf_count_t frames = sf_count_t((data.size() - sizeof(header)) / frameBytes);
    // Nothing played since the last take gives a WAV file without frames.
    if (frames != 0 && header.containerBytes == 2) {
        std::vector<int16_t> samples(size_t(frames) * header.channels);
        std::memcpy(samples.data(), bytes, samples.size() * 2);
        sf_writef_short(file, samples.data(), frames);
    } else if (frames != 0) {
        std::vector<int32_t> samples(size_t(frames) * header.channels);
        std::memcpy(samples.data(), bytes, samples.size() * 4);
        sf_writef_int(file, samples.data(), frames);
    }
    sf_close(file);
    std::printf("played %lld frames at %u Hz%s%s\n", static_cast<long long>(frames), header.sampleRate,
                (header.flags & cardhost::PlayedNonAudio) ? ", non-audio" : "",
                (header.flags & cardhost::PlayedTruncated) ? ", truncated" : "");
    return 0;
}

// ---------------------------------------------------------------- pin sessions

constexpr uint32_t kPropertyBasicSupport = 0x00000200;
constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// Appends a value's bytes.
template <typename T>
void Put(std::vector<uint8_t>* out, const T& value) {
    out->insert(out->end(), reinterpret_cast<const uint8_t*>(&value),
                reinterpret_cast<const uint8_t*>(&value) + sizeof(T));
}

void PutGuid(std::vector<uint8_t>* out, const char* text) {
    cardhost::Guid guid{};
    cardhost::ParseGuid(text, &guid);
    out->insert(out->end(), guid.begin(), guid.end());
}

// An open pin of a session and the PCM layout it was opened with (zero for
// a format given as raw bytes).
struct PinOfSession {
    uint64_t handle = 0;
    uint32_t frameBytes = 0;
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
};

// A KSDATAFORMAT from a shorthand ("pcm:48000:2:16", "ext:96000:2:24:0x3",
// "dsound:44100:2:16") or its raw bytes ("hex:...").
bool BuildFormat(const std::string& text, std::vector<uint8_t>* format, PinOfSession* pin) {
    if (text.rfind("hex:", 0) == 0) {
        return ParseHexBytes(text.substr(4), format) && format->size() >= 64;
    }
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(text.substr(start, colon - start));
    fields.push_back(text.substr(start));
    const std::string& kind = fields[0];
    if ((kind != "pcm" && kind != "ext" && kind != "dsound") || fields.size() < 4)
        return false;
    const uint32_t rate = Number(fields[1], "RATE");
    const uint16_t channels = uint16_t(Number(fields[2], "CH", 0xFFFF));
    const uint16_t bits = uint16_t(Number(fields[3], "BITS", 0xFFFF));
    const bool extensible = kind != "pcm";
    const uint16_t blockAlign = uint16_t(channels * bits / 8);
    *pin = {0, blockAlign, rate, channels, bits};
    const uint32_t waveBytes = extensible ? 40 : 18;
    const uint32_t size = 64 + (kind == "dsound" ? 8 : 0) + waveBytes;
    format->clear();
    Put(format, size);
    Put(format, uint32_t(0));  // flags
    Put(format, uint32_t(blockAlign));
    Put(format, uint32_t(0));
    PutGuid(format, "{73647561-0000-0010-8000-00AA00389B71}");  // audio
    PutGuid(format, "{00000001-0000-0010-8000-00AA00389B71}");  // PCM
    PutGuid(format,
            kind == "dsound" ? "{518590A2-A184-11D0-8522-00C04FD9BAF3}" : "{05589F81-C356-11CE-BF01-00AA0055595A}");
    if (kind == "dsound") {
        Put(format, uint32_t(0));
        Put(format, uint32_t(0));
    }
    Put(format, extensible ? kWaveFormatExtensible : kWaveFormatPcm);
    Put(format, channels);
    Put(format, rate);
    Put(format, rate * blockAlign);
    Put(format, blockAlign);
    Put(format, bits);
    Put(format, uint16_t(extensible ? 22 : 0));
    if (extensible) {
        uint32_t mask = channels == 2 ? 0x3 : channels == 4 ? 0x33 : channels == 6 ? 0x3F : channels == 8 ? 0x63F : 0x4;
        if (fields.size() > 4)
            mask = Number(fields[4], "MASK");
        Put(format, uint16_t(bits > 24 ? 24 : bits));
        Put(format, mask);
        PutGuid(format, "{00000001-0000-0010-8000-00AA00389B71}");
    }
    return true;
}

void PrintStatus(const std::string& name, const cardhost::PinStatusReply& status) {
    std::printf("%s state %u queued %llu transferred %llu position %llu underruns %u\n", name.c_str(), status.state,
                static_cast<unsigned long long>(status.queued), static_cast<unsigned long long>(status.transferred),
                static_cast<unsigned long long>(status.position), status.underruns);
}

// The PCM of a WAV file at the pin's frame width.
bool ReadWavFrames(const std::string& path, uint32_t frameBytes, std::vector<uint8_t>* pcm) {
    SF_INFO info{};
    SNDFILE* file = OpenSound(path, &info);
    if (file == nullptr || info.channels == 0)
        return false;
    std::vector<int32_t> samples(size_t(info.frames) * size_t(info.channels));
    const sf_count_t frames = sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    const size_t sampleBytes = frameBytes / uint32_t(info.channels);
    if (sampleBytes == 0 || sampleBytes > 4 || frameBytes % uint32_t(info.channels) != 0)
        return false;
    for (size_t i = 0; i < size_t(frames) * size_t(info.channels); ++i) {
        const uint32_t value = uint32_t(samples[i]);
        for (size_t b = 4 - sampleBytes; b < 4; ++b)
            pcm->push_back(uint8_t(value >> (8 * b)));
    }
    return true;
}

int SessionCommand(cardhost::Client& client, uint64_t filter, std::map<std::string, PinOfSession>* pins,
                   const Options& line) {
    const std::string& command = line.positional[0];
    const size_t count = line.positional.size();
    if (command == "wait" && count == 2) {
        HostTime(client).Pass(Number(line.positional[1], "MS"));
        return 0;
    }
    if (count < 2)
        return 2;
    const std::string& name = line.positional[1];
    if (command == "open" && count == 4) {
        std::vector<uint8_t> format;
        PinOfSession pin;
        if (!BuildFormat(line.positional[3], &format, &pin))
            return 2;
        const int32_t status = client.PinOpen(filter, Number(line.positional[2], "PIN"), format, &pin.handle);
        if (status != kStatusSuccess)
            return Fail(("open " + name).c_str(), status);
        (*pins)[name] = pin;
        std::printf("%s open\n", name.c_str());
        return 0;
    }
    auto found = pins->find(name);
    if (found == pins->end()) {
        std::fprintf(stderr, "cardctl: no pin %s\n", name.c_str());
        return 1;
    }
    const PinOfSession& pin = found->second;
    cardhost::PinStatusReply status{};
    int32_t result = kStatusSuccess;
    if ((command == "run" || command == "pause" || command == "stop") && count == 2) {
        result = client.PinState(pin.handle, command == "run" ? 3 : command == "pause" ? 2 : 0, &status);
    } else if (command == "status" && count == 2) {
        result = client.PinStatus(pin.handle, &status);
    } else if (command == "close" && count == 2) {
        result = client.Close(pin.handle);
        pins->erase(found);
        if (result != kStatusSuccess)
            return Fail(("close " + name).c_str(), result);
        std::printf("%s closed\n", name.c_str());
        return 0;
    } else if (command == "feed" && count == 3) {
        std::vector<uint8_t> pcm;
        if (pin.frameBytes == 0 || !ReadWavFrames(line.positional[2], pin.frameBytes, &pcm)) {
            std::fprintf(stderr, "cardctl: cannot feed %s to %s\n", line.positional[2].c_str(), name.c_str());
            return 1;
        }
        result = client.PinWrite(pin.handle, pcm, &status);
    } else if (command == "drain" && count == 2) {
        // Until nothing is queued and the card has played what the pin took.
        HostTime time(client);
        do {
            time.Pass(10);
            result = client.PinStatus(pin.handle, &status);
        } while (result == kStatusSuccess && (status.queued != 0 || status.position < status.transferred));
    } else if (command == "read" && count == 4) {
        std::vector<uint8_t> pcm;
        const uint32_t wanted =
            Number(line.positional[3], "FRAMES", kMaxValueBytes / std::max<uint32_t>(pin.frameBytes, 1)) *
            pin.frameBytes;
        HostTime time(client);
        while (result == kStatusSuccess && pcm.size() < wanted) {
            std::vector<uint8_t> piece;
            result = client.PinRead(pin.handle, uint32_t(wanted - pcm.size()), &piece, &status);
            pcm.insert(pcm.end(), piece.begin(), piece.end());
            if (piece.empty())
                time.Pass(10);
        }
        if (result == kStatusSuccess) {
            // The file takes the pin's layout; raw bytes name none.
            const int width = pin.bits == 8    ? SF_FORMAT_PCM_U8
                              : pin.bits == 24 ? SF_FORMAT_PCM_24
                              : pin.bits == 32 ? SF_FORMAT_PCM_32
                                               : SF_FORMAT_PCM_16;
            SF_INFO info{};
            info.samplerate = int(pin.rate);
            info.channels = pin.channels;
            info.format = SF_FORMAT_WAV | width;
            SNDFILE* file = pin.rate != 0 ? sf_open(line.positional[2].c_str(), SFM_WRITE, &info) : nullptr;
            if (file == nullptr) {
                std::fprintf(stderr, "cardctl: cannot write %s as the pin's PCM\n", line.positional[2].c_str());
                return 1;
            }
            sf_write_raw(file, pcm.data(), sf_count_t(pcm.size()));
            sf_close(file);
        }
    } else if ((command == "get" && count == 4) || (command == "set" && count == 5) ||
               (command == "support" && count == 4)) {
        std::vector<uint8_t> request;
        const uint32_t flags = command == "get"   ? kPropertyGet
                               : command == "set" ? kPropertySet
                                                  : kPropertyBasicSupport;
        PropertyRequest(line, flags, &request);
        std::vector<uint8_t> value;
        if (command == "set")
            HexArgument(line.positional[4], "HEX", &value);
        if (command != "set")
            value.resize(line.named.count("size") != 0 ? Number(line.named.at("size"), "--size", kMaxValueBytes) : 256);
        uint32_t information = 0;
        result = client.DeviceControl(pin.handle, kIoctlKsProperty, request, &value, &information);
        if (result == kStatusSuccess) {
            std::printf("%s %s %s\n", name.c_str(), command.c_str(),
                        HexBytes(value.data(), std::min<size_t>(information, value.size())).c_str());
            return 0;
        }
    } else {
        return 2;
    }
    if (result != kStatusSuccess)
        return Fail((command + " " + name).c_str(), result);
    PrintStatus(name, status);
    return 0;
}

// Runs a script of pin-session commands on one filter; stops at the first
// that fails and closes what is still open.
int Session(cardhost::Client& client, const Options& options) {
    FILE* script = options.positional.size() == 3 ? std::fopen(options.positional[2].c_str(), "r") : stdin;
    if (script == nullptr) {
        std::fprintf(stderr, "cardctl: cannot read %s: %s\n", options.positional[2].c_str(), std::strerror(errno));
        return 1;
    }
    uint64_t filter = 0;
    int32_t status = client.Open(options.positional[1], &filter);
    if (status != kStatusSuccess)
        return Fail("open", status);
    std::map<std::string, PinOfSession> pins;
    int result = 0;
    char text[4096];
    while (result == 0 && std::fgets(text, sizeof(text), script) != nullptr) {
        std::vector<std::string> words;
        for (char* word = std::strtok(text, " \t\r\n"); word != nullptr; word = std::strtok(nullptr, " \t\r\n"))
            words.push_back(word);
        if (words.empty() || words[0][0] == '#')
            continue;
        Options line;
        SplitArguments(words, &line);
        if (line.positional.empty()) {
            result = 2;
            break;
        }
        result = SessionCommand(client, filter, &pins, line);
        if (result == 2)
            std::fprintf(stderr, "cardctl: bad session command: %s\n", words[0].c_str());
    }
    if (script != stdin)
        std::fclose(script);
    for (const auto& [name, pin] : pins)
        client.Close(pin.handle);
    client.Close(filter);
    return result;
}

}  // namespace

int SerialBusNamed(const std::string& name) {
    if (name == "spi")
        return int(cardhost::SerialBus::Spi);
    if (name == "twowire")
        return int(cardhost::SerialBus::TwoWire);
    if (name == "ac97")
        return int(cardhost::SerialBus::Ac97);
    return -1;
}

// Prints a chip register as read, in hex of its width.
int ReadRegister(cardhost::Client& client, uint32_t offset, uint32_t width) {
    std::vector<uint8_t> data;
    const int32_t status = client.Machine(cardhost::MachineOp::ChipRegister, offset, width, &data);
    if (status != kStatusSuccess)
        return Fail("machine register", status);
    uint32_t value = 0;
    if (data.size() < sizeof(value)) {
        std::fputs("cardctl: the register reply is short\n", stderr);
        return 1;
    }
    std::memcpy(&value, data.data(), sizeof(value));
    std::printf("%02x %0*x\n", offset, int(width * 2), value);
    return 0;
}

// Prints the GPIO pins: levels, output latch and direction of 0xA6, and the
// levels of 0xA4.
int ReadGpio(cardhost::Client& client) {
    std::vector<uint8_t> data;
    const int32_t status = client.Machine(cardhost::MachineOp::GpioLevels, 0, 0, &data);
    if (status != kStatusSuccess)
        return Fail("machine gpio", status);
    cardhost::GpioState state{};
    if (data.size() < sizeof(state)) {
        std::fputs("cardctl: the GPIO reply is short\n", stderr);
        return 1;
    }
    std::memcpy(&state, data.data(), sizeof(state));
    std::printf("levels %04x latch %04x direction %04x aux %02x\n", state.levels, state.latch, state.direction,
                state.auxLevels);
    return 0;
}

// Prints what the S/PDIF transmitter sends: its rate, the channel-status rate
// byte, the non-audio flag and whether its gate is open.
int ReadSpdifTransmitter(cardhost::Client& client) {
    std::vector<uint8_t> data;
    const int32_t status = client.Machine(cardhost::MachineOp::SpdifTransmitter, 0, 0, &data);
    if (status != kStatusSuccess)
        return Fail("machine spdif-out", status);
    cardhost::SpdifTransmitterStatus state{};
    if (data.size() < sizeof(state)) {
        std::fputs("cardctl: the transmitter reply is short\n", stderr);
        return 1;
    }
    std::memcpy(&state, data.data(), sizeof(state));
    std::printf("rate %u status-rate %02x non-audio %u gate %u\n", state.sampleRate, state.channelStatusRate,
                state.nonAudio, state.gateOpen);
    return 0;
}

// Appends what the S/PDIF transmitter sent since the last take to a raw
// 16-bit stereo file and prints one line per piece of one channel status.
int CaptureSpdifOut(cardhost::Client& client, const std::string& path) {
    std::vector<uint8_t> data;
    const int32_t status = client.Machine(cardhost::MachineOp::SpdifOutput, 0, 0, &data);
    if (status != kStatusSuccess)
        return Fail("machine spdif-capture", status);
    FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        std::fprintf(stderr, "cardctl: cannot write %s\n", path.c_str());
        return 1;
    }
    int result = 0;
    for (size_t at = 0; at < data.size();) {
        cardhost::SpdifOutputPieceHeader header{};
        if (data.size() - at < sizeof(header)) {
            result = 1;
            break;
        }
        std::memcpy(&header, data.data() + at, sizeof(header));
        at += sizeof(header);
        if (data.size() - at < header.bytes) {
            result = 1;
            break;
        }
        std::fwrite(data.data() + at, 1, header.bytes, file);
        at += header.bytes;
        std::printf("%u frames at %u Hz, status-rate %02x%s\n", header.bytes / 4, header.status.sampleRate,
                    header.status.channelStatusRate, header.status.nonAudio ? ", non-audio" : "");
    }
    std::fclose(file);
    if (result != 0)
        std::fputs("cardctl: the S/PDIF capture reply is short\n", stderr);
    return result;
}

// Prints a registry key's subkeys ("key NAME") and values ("value NAME TYPE
// DATA"): strings as text, DWORDs as a number, anything else in hex.
int ReadRegistry(cardhost::Client& client, const std::string& path) {
    std::vector<uint8_t> data;
    const int32_t status =
        client.Machine(cardhost::MachineOp::RegistryKey, 0, 0, &data, std::vector<uint8_t>(path.begin(), path.end()));
    if (status != kStatusSuccess)
        return Fail("machine registry", status);
    for (size_t at = 0; at < data.size();) {
        cardhost::RegistryEntryHeader header{};
        if (data.size() - at < sizeof(header)) {
            std::fputs("cardctl: the registry reply is short\n", stderr);
            return 1;
        }
        std::memcpy(&header, data.data() + at, sizeof(header));
        at += sizeof(header);
        if (data.size() - at < size_t(header.nameBytes) + header.dataBytes) {
            std::fputs("cardctl: the registry reply is short\n", stderr);
            return 1;
        }
        const std::string name(reinterpret_cast<const char*>(data.data() + at), header.nameBytes);
        at += header.nameBytes;
        const uint8_t* bytes = data.data() + at;
        at += header.dataBytes;
        if (header.type == cardhost::kRegistrySubkey) {
            std::printf("key %s\n", name.c_str());
            continue;
        }
        std::printf("value %s %u ", name.c_str(), header.type);
        if ((header.type == 1 || header.type == 2) && header.dataBytes % 2 == 0) {  // REG_SZ, REG_EXPAND_SZ
            std::string text;
            for (uint32_t i = 0; i + 1 < header.dataBytes; i += 2) {
                const uint16_t unit = uint16_t(bytes[i] | bytes[i + 1] << 8);
                if (unit == 0)
                    break;
                text += unit < 0x80 ? char(unit) : '?';
            }
            std::printf("\"%s\"\n", text.c_str());
        } else if (header.type == 4 && header.dataBytes == 4) {  // REG_DWORD
            uint32_t value = 0;
            std::memcpy(&value, bytes, 4);
            std::printf("%u\n", value);
        } else {
            for (uint32_t i = 0; i < header.dataBytes; ++i)
                std::printf("%02x", bytes[i]);
            std::printf("\n");
        }
    }
    return 0;
}

// Prints the pool, timer resolution requests and interrupt connections the
// driver holds and the verifier's findings so far.
int ReadKernel(cardhost::Client& client) {
    std::vector<uint8_t> data;
    const int32_t status = client.Machine(cardhost::MachineOp::KernelState, 0, 0, &data);
    if (status != kStatusSuccess)
        return Fail("machine kernel", status);
    cardhost::KernelCounts counts{};
    if (data.size() < sizeof(counts)) {
        std::fputs("cardctl: the kernel reply is short\n", stderr);
        return 1;
    }
    std::memcpy(&counts, data.data(), sizeof(counts));
    std::printf("pool %u blocks %llu bytes timer-resolutions %u interrupts %u findings %u\n", counts.poolBlocks,
                static_cast<unsigned long long>(counts.poolBytes), counts.timerResolutions, counts.interrupts,
                counts.findings);
    return 0;
}

// Suspends and resumes the machine COUNT times; prints the time a cycle took.
int CyclePower(cardhost::Client& client, uint32_t count) {
    if (count == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        int32_t status = client.Machine(cardhost::MachineOp::Suspend, 0, 0);
        if (status != kStatusSuccess)
            return Fail("machine suspend", status);
        status = client.Machine(cardhost::MachineOp::Resume, 0, 0);
        if (status != kStatusSuccess)
            return Fail("machine resume", status);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("machine cycled %u times, %.1f ms a cycle\n", count, ms / count);
    return 0;
}

// Reads the flash image into a file, writes a file into it at an offset, or
// flips bits of one of its bytes.
int Flash(cardhost::Client& client, const std::vector<std::string>& args) {
    std::vector<uint8_t> data;
    if (args[2] == "read" && args.size() == 4) {
        const int32_t status = client.Machine(cardhost::MachineOp::FlashRead, 0, 0, &data);
        if (status != kStatusSuccess)
            return Fail("machine flash read", status);
        FILE* file = std::fopen(args[3].c_str(), "wb");
        if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
            if (file != nullptr)
                std::fclose(file);
            std::fprintf(stderr, "cardctl: cannot write %s\n", args[3].c_str());
            return 1;
        }
        std::fclose(file);
        std::printf("flash read %zu bytes\n", data.size());
        return 0;
    }
    if (args[2] == "write" && (args.size() == 4 || args.size() == 5)) {
        FILE* file = std::fopen(args[3].c_str(), "rb");
        if (file == nullptr) {
            std::fprintf(stderr, "cardctl: cannot read %s\n", args[3].c_str());
            return 1;
        }
        std::vector<uint8_t> image;
        uint8_t chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) != 0)
            image.insert(image.end(), chunk, chunk + got);
        std::fclose(file);
        const uint32_t offset = args.size() == 5 ? Number(args[4], "OFFSET") : 0;
        const int32_t status = client.Machine(cardhost::MachineOp::FlashWrite, offset, 0, nullptr, image);
        if (status != kStatusSuccess)
            return Fail("machine flash write", status);
        std::printf("flash wrote %zu bytes at %u\n", image.size(), offset);
        return 0;
    }
    if (args[2] == "corrupt" && (args.size() == 4 || args.size() == 5)) {
        const uint32_t offset = Number(args[3], "OFFSET");
        const uint32_t mask = args.size() == 5 ? Number(args[4], "MASK", 0xFF) : 0xFF;
        const int32_t status = client.Machine(cardhost::MachineOp::FlashCorrupt, offset, mask);
        if (status != kStatusSuccess)
            return Fail("machine flash corrupt", status);
        std::printf("flash byte %u XOR %02x\n", offset, mask);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

// Prints the HDMI controller's messages ("index OK|NCOK frame") or its state,
// or sets a fault of its line.
int Hdmi(cardhost::Client& client, const std::vector<std::string>& args) {
    std::vector<uint8_t> data;
    int32_t status;
    if (args[2] == "messages" && (args.size() == 3 || args.size() == 4)) {
        const uint32_t first = args.size() == 4 ? Number(args[3], "FIRST") : 0;
        status = client.Machine(cardhost::MachineOp::HdmiMessages, first, 0, &data);
        if (status != kStatusSuccess)
            return Fail("machine hdmi messages", status);
        size_t at = 0;
        for (uint32_t index = first; at + sizeof(cardhost::HdmiMessageHeader) <= data.size(); ++index) {
            cardhost::HdmiMessageHeader header{};
            std::memcpy(&header, data.data() + at, sizeof(header));
            at += sizeof(header);
            if (header.length > data.size() - at) {
                std::fputs("cardctl: the HDMI message reply is short\n", stderr);
                return 1;
            }
            std::printf("%u %s %s\n", index, header.accepted ? "OK" : "NCOK",
                        HexBytes(data.data() + at, header.length).c_str());
            at += header.length;
        }
        return 0;
    }
    if (args[2] == "state" && args.size() == 3) {
        status = client.Machine(cardhost::MachineOp::HdmiState, 0, 0, &data);
        if (status != kStatusSuccess)
            return Fail("machine hdmi state", status);
        cardhost::HdmiControllerState state{};
        if (data.size() < sizeof(state)) {
            std::fputs("cardctl: the HDMI state reply is short\n", stderr);
            return 1;
        }
        std::memcpy(&state, data.data(), sizeof(state));
        std::printf("power %s uart %s configuration %u rate %u channels %u width %02x mode %u messages %u\n",
                    state.poweredOn ? "on" : "off", state.uartMode ? "on" : "off", state.configuration,
                    state.sampleRate, state.channels, state.bitsCode, state.mode, state.messages);
        return 0;
    }
    if (args[2] == "noise" && args.size() == 4) {
        std::vector<uint8_t> noise;
        if (!ParseHexBytes(args[3], &noise) || noise.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        status =
            client.Machine(cardhost::MachineOp::HdmiFault, uint32_t(cardhost::HdmiFaultKind::Noise), 0, nullptr, noise);
    } else if ((args[2] == "silent" || args[2] == "noack") && args.size() == 4 &&
               (args[3] == "on" || args[3] == "off")) {
        const cardhost::HdmiFaultKind kind =
            args[2] == "silent" ? cardhost::HdmiFaultKind::Silent : cardhost::HdmiFaultKind::NoAcknowledge;
        status = client.Machine(cardhost::MachineOp::HdmiFault, uint32_t(kind), args[3] == "on" ? 1 : 0);
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (status != kStatusSuccess)
        return Fail(("machine hdmi " + args[2]).c_str(), status);
    std::printf("machine hdmi %s %s\n", args[2].c_str(), args[3].c_str());
    return 0;
}

// Plugs a jack or the headphones, prints the DSP's parameters or a serial
// device's registers as "register value" lines in hex, reads a chip register
// or the GPIO pins, or writes what a DMA channel played.
int Machine(cardhost::Client& client, Options& options) {
    const std::vector<std::string>& args = options.positional;
    const std::string& what = args[1];
    std::vector<uint8_t> data;
    int32_t status;
    if (what == "jack" && args.size() == 4 && (args[3] == "in" || args[3] == "out")) {
        status = client.Machine(cardhost::MachineOp::PlugJack, Number(args[2], "INDEX"), args[3] == "in" ? 1 : 0);
    } else if (what == "headphone" && args.size() == 3 && (args[2] == "in" || args[2] == "out")) {
        status = client.Machine(cardhost::MachineOp::PlugHeadphone, args[2] == "in" ? 1 : 0, 0);
    } else if (what == "dsp" && args.size() == 2) {
        status = client.Machine(cardhost::MachineOp::DspParameters, 0, 0, &data);
    } else if (what == "played" && args.size() == 4) {
        // A WAV file holds one format: a channel that played on in another
        // gives each format's signal in turn, and the latest is written.
        const uint32_t channel = Number(args[2], "CHANNEL");
        cardhost::PlayedSignalHeader header{};
        do {
            status = client.Machine(cardhost::MachineOp::PlayedSignal, channel, 0, &data);
            if (status != kStatusSuccess)
                return Fail("machine played", status);
            header = {};
            std::memcpy(&header, data.data(), std::min(data.size(), sizeof(header)));
            if (header.flags & cardhost::PlayedFollowed) {
                std::printf("skipped %zu bytes at %u Hz played before a format change\n", data.size() - sizeof(header),
                            header.sampleRate);
            }
        } while (header.flags & cardhost::PlayedFollowed);
        return WritePlayed(data, args[3]);
    } else if (what == "register" && (args.size() == 3 || args.size() == 4)) {
        return ReadRegister(client, Number(args[2], "OFFSET"), args.size() == 4 ? Number(args[3], "WIDTH") : 1);
    } else if (what == "serial" && args.size() == 4 && SerialBusNamed(args[2]) >= 0) {
        status = client.Machine(cardhost::MachineOp::SerialRegisters, uint32_t(SerialBusNamed(args[2])),
                                Number(args[3], "ADDRESS"), &data);
    } else if (what == "gpio" && args.size() == 2) {
        return ReadGpio(client);
    } else if (what == "kernel" && args.size() == 2) {
        return ReadKernel(client);
    } else if (what == "spdif-out" && args.size() == 2) {
        return ReadSpdifTransmitter(client);
    } else if (what == "spdif-capture" && args.size() == 3) {
        return CaptureSpdifOut(client, args[2]);
    } else if (what == "registry" && args.size() == 3) {
        return ReadRegistry(client, args[2]);
    } else if (what == "capture" && args.size() == 4) {
        const std::vector<uint8_t> spec(args[3].begin(), args[3].end());
        status = client.Machine(cardhost::MachineOp::CaptureSource, Number(args[2], "CHANNEL"), 0, nullptr, spec);
    } else if (what == "spdif-in" && args.size() == 4) {
        status = client.Machine(cardhost::MachineOp::SpdifInput, Number(args[2], "INPUT"), Number(args[3], "RATE"));
    } else if ((what == "suspend" || what == "resume") && args.size() == 2) {
        status = client.Machine(what == "suspend" ? cardhost::MachineOp::Suspend : cardhost::MachineOp::Resume, 0, 0);
    } else if (what == "card" && args.size() == 3 && (args[2] == "remove" || args[2] == "insert")) {
        status = client.Machine(args[2] == "remove" ? cardhost::MachineOp::RemoveCard : cardhost::MachineOp::InsertCard,
                                0, 0);
    } else if (what == "usb" && args.size() == 4 && (args[3] == "plug" || args[3] == "unplug")) {
        status = client.Machine(cardhost::MachineOp::UsbPlug, Number(args[2], "N"), args[3] == "plug" ? 1 : 0);
    } else if (what == "usb" && args.size() == 5 && args[3] == "gpio") {
        status = client.Machine(cardhost::MachineOp::UsbGpioInputs, Number(args[2], "N"), Number(args[4], "BITS"));
    } else if (what == "usb" && args.size() == 7 && args[3] == "key" && (args[6] == "press" || args[6] == "release")) {
        status = client.Machine(
            cardhost::MachineOp::UsbKey, Number(args[2], "N"),
            Number(args[4], "ROW", 0xFF) | Number(args[5], "COLUMN", 0xFF) << 8 | (args[6] == "press" ? 1u << 16 : 0u));
    } else if (((what == "advance" || what == "stall") && args.size() == 3) || (what == "idle" && args.size() == 2)) {
        uint64_t now = 0;
        status = what == "advance" ? client.AdvanceClock(Number(args[2], "US"), &now)
                 : what == "stall" ? client.StallClock(Number(args[2], "US"), &now)
                                   : client.RunClockUntilIdle(&now);
        if (status != kStatusSuccess)
            return Fail(("machine " + what).c_str(), status);
        std::printf("machine time %llu us\n", static_cast<unsigned long long>(now / 10));
        return 0;
    } else if (what == "cycle" && args.size() <= 3) {
        return CyclePower(client, args.size() == 3 ? Number(args[2], "COUNT") : 1);
    } else if (what == "flash" && args.size() >= 3) {
        return Flash(client, args);
    } else if (what == "hdmi" && args.size() >= 3) {
        return Hdmi(client, args);
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (status != kStatusSuccess)
        return Fail(("machine " + what).c_str(), status);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint32_t words[2];
        std::memcpy(words, data.data() + i, sizeof(words));
        std::printf("%04x %08x\n", words[0], words[1]);
    }
    if (what == "suspend" || what == "resume")
        std::printf("machine %s\n", what == "suspend" ? "suspended" : "resumed");
    else if (what != "dsp" && what != "serial")
        std::printf("machine %s %s\n", what.c_str(), args.back().c_str());
    return 0;
}

int Run(Options& options) {
    const std::string dir = options.named.count("run-dir") != 0 ? options.named["run-dir"] : CARDCTL_DEFAULT_RUN_DIR;
    // A running host has written its port file; it removes it when it stops.
    uint16_t port = cardhost::ReadPortFile(dir + "/port");
    if (options.named.count("port") != 0)
        port = uint16_t(Number(options.named["port"], "--port", 0xFFFF));
    const bool ownSecret = options.named.count("secret") != 0;
    const std::string secretPath = ownSecret ? options.named["secret"] : dir + "/secret";
    if (port == 0)
        return NoHost();
    std::array<uint8_t, cardhost::kSecretBytes> secret{};
    if (!cardhost::ReadSecretFile(secretPath, &secret)) {
        if (!ownSecret)
            return NoHost();
        std::fprintf(stderr, "cardctl: cannot read the secret file '%s'\n", secretPath.c_str());
        return 1;
    }
    cardhost::Client client;
    if (!client.Connect(port))
        return NoHost();
    const int32_t hello = client.Hello(secret);
    if (hello != kStatusSuccess)
        return Fail("hello", hello);
    s_Connection = &client;

    const std::string& command = options.positional[0];
    const size_t count = options.positional.size();
    if (command == "list" && count <= 2)
        return List(client, options);
    if ((command == "get" && count == 4) || (command == "set" && count == 5)) {
        std::vector<uint8_t> request;
        PropertyRequest(options, command == "get" ? kPropertyGet : kPropertySet, &request);
        std::vector<uint8_t> value;
        if (command == "set")
            HexArgument(options.positional[4], "HEX", &value);
        // A get may carry a value in: a selector or the item of a grouped
        // property; the buffer is at least --size bytes (256 by default).
        if (command == "get" && options.named.count("value") != 0)
            HexArgument(options.named["value"], "--value", &value);
        if (command == "get") {
            const uint32_t size =
                options.named.count("size") != 0 ? Number(options.named["size"], "--size", kMaxValueBytes) : 256;
            value.resize(std::max<size_t>(value.size(), size));
        }
        const std::vector<uint8_t> written = value;
        const int result = Control(client, options.positional[1], kIoctlKsProperty, request, &value);
        if (result != 0)
            return result;
        if (command == "get") {
            std::printf("%s\n", HexBytes(value.data(), value.size()).c_str());
        } else {
            std::string target;
            for (const char* name : {"pin", "node"})
                if (options.named.count(name) != 0)
                    target = std::string(" ") + name + " " + options.named[name];
            std::printf("set property %s %u%s of %s to %s (%zu bytes)\n", options.positional[2].c_str(),
                        Number(options.positional[3], "ID"), target.c_str(), options.positional[1].c_str(),
                        HexBytes(written.data(), written.size()).c_str(), written.size());
        }
        return 0;
    }
    if (command == "ioctl" && count == 3) {
        std::vector<uint8_t> input;
        if (options.named.count("in") != 0)
            HexArgument(options.named["in"], "--in", &input);
        std::vector<uint8_t> output(
            options.named.count("out") != 0 ? Number(options.named["out"], "--out", kMaxValueBytes) : 0);
        const int result =
            Control(client, options.positional[1], Number(options.positional[2], "CODE"), input, &output);
        if (result == 0)
            std::printf("%s\n", HexBytes(output.data(), output.size()).c_str());
        return result;
    }
    if (command == "machine" && count >= 2)
        return Machine(client, options);
    if (command == "converter" && count >= 3)
        return Converter(client, options);
    if (command == "hook" && count >= 3)
        return Hook(client, options);
    if (command == "play" && count == 4)
        return Play(client, options);
    if (command == "record" && count == 5)
        return Record(client, options);
    if (command == "session" && (count == 2 || count == 3))
        return Session(client, options);
    throw ArgumentError{"'" + command + "' takes other arguments", true};
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        Options options;
        SplitCommandLine(args, &options);
        return Run(options);
    } catch (const ArgumentError& error) {
        std::fprintf(stderr, "cardctl: %s\n", error.message.c_str());
        if (error.usage)
            std::fputs(kUsage, stderr);
        return 2;
    }
}
