// The card's mixers: each topology filter the card host lists becomes one
// mixer, its lines and controls read from the filter's pins, nodes and
// connections, its values from the audio properties of the nodes. Changes
// made through this process are told to its window openers at once; a
// watcher thread reads the nodes of the mixers that have window openers and
// tells them of the changes others made (another program, or cardctl), as
// the system's mixer layer does above kernel streaming.
#include "win/mixer.h"

#include "win/devio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace win {
namespace {

// ---------------------------------------------------------------- kernel-streaming requests

struct KsProperty {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
struct KsIndexedProperty {  // a pin or node property
    KsProperty Property;
    ULONG Index;
    ULONG Reserved;
};
struct KsChannelProperty {
    KsIndexedProperty Node;
    LONG Channel;
    ULONG Reserved;
};
struct KsConnection {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

constexpr DWORD kIoctlKsProperty = 0x002F0003;
constexpr ULONG kGet = 0x1;
constexpr ULONG kSet = 0x2;
constexpr ULONG kBasicSupport = 0x200;
constexpr ULONG kTopologyFlag = 0x10000000;
constexpr ULONG kFilterNode = 0xFFFFFFFF;

constexpr GUID kTopologyCategory = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
constexpr GUID kPinSet = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

constexpr ULONG kPinCount = 1;
constexpr ULONG kPinDataFlow = 2;
constexpr ULONG kPinCategory = 11;
constexpr ULONG kPinName = 12;
constexpr ULONG kTopologyNodes = 1;
constexpr ULONG kTopologyConnections = 2;
constexpr ULONG kTopologyName = 3;
constexpr ULONG kAudioVolume = 4;
constexpr ULONG kAudioMux = 12;
constexpr ULONG kAudioMute = 13;
constexpr ULONG kAudioAgc = 21;
constexpr ULONG kAudioLoudness = 23;
constexpr ULONG kFlowIn = 1;

// Node types: {xxxxxxxx-xxxx-11D0-8A2B-00A0C9255AC1}.
constexpr GUID NodeType(ULONG l, USHORT w) {
    return {l, w, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
}
constexpr GUID kNodeMux = NodeType(0x2CEAF780, 0xC556);
constexpr GUID kNodeSum = NodeType(0xDA441A60, 0xC556);
constexpr GUID kNodeMute = NodeType(0x02B223C0, 0xC557);
constexpr GUID kNodeVolume = NodeType(0x3A5ACC00, 0xC557);
constexpr GUID kNodeAgc = NodeType(0xE88C9BA0, 0xC557);
constexpr GUID kNodeLoudness = NodeType(0x41887440, 0xC558);

// Terminal types: {DFF2xxxx-F70F-11D0-B917-00A0C9223196}; the low word tells the kind.
constexpr GUID kTerminalBase = {0xDFF20000, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool IsTerminal(const GUID& g, ULONG* low) {
    if ((g.Data1 & 0xFFFF0000) != 0xDFF20000 || g.Data2 != kTerminalBase.Data2 || g.Data3 != kTerminalBase.Data3 ||
        std::memcmp(g.Data4, kTerminalBase.Data4, 8) != 0) {
        return false;
    }
    *low = g.Data1 & 0xFFFF;
    return true;
}

// The mixer component type of a pin by its category.
DWORD ComponentType(const GUID& category, bool input) {
    ULONG low = 0;
    if (SameGuid(category, kAudioCategory)) {
        return input ? MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT : MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    }
    if (!IsTerminal(category, &low)) {
        return input ? MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED : MIXERLINE_COMPONENTTYPE_DST_UNDEFINED;
    }
    if (!input) {
        return low >= 0x1CE1 && low <= 0x1CE7
                   ? (low == 0x1CE2 ? MIXERLINE_COMPONENTTYPE_DST_HEADPHONES : MIXERLINE_COMPONENTTYPE_DST_SPEAKERS)
               : low == 0x1FE5 || low == 0x1FE2 ? MIXERLINE_COMPONENTTYPE_DST_DIGITAL
                                                : MIXERLINE_COMPONENTTYPE_DST_UNDEFINED;
    }
    if (low >= 0x1BE1 && low <= 0x1BE5) {
        return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    }
    switch (low) {
    case 0x1FE3:
        return MIXERLINE_COMPONENTTYPE_SRC_LINE;
    case 0x1FE1:
        return MIXERLINE_COMPONENTTYPE_SRC_ANALOG;
    case 0x1FE2:
    case 0x1FE5:
        return MIXERLINE_COMPONENTTYPE_SRC_DIGITAL;
    case 0x20E3:
        return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    case 0x20F3:
        return MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER;
    case 0x1EE1:
    case 0x1EE2:
    case 0x1EE3:
        return MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE;
    default:
        return MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
    }
}

// One open filter; every request is one IOCTL_KS_PROPERTY.
class CFilter {
public:
    explicit CFilter(const std::string& path)
        : m_h(win::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr)) {}
    ~CFilter() {
        if (Ok()) {
            win::CloseHandle(m_h);
        }
    }
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    bool Ok() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }

    template <typename Request>
    bool Send(Request& request, void* value, DWORD size, DWORD* returned = nullptr) {
        DWORD bytes = 0;
        BOOL ok = win::DeviceIoControl(m_h, kIoctlKsProperty, &request, sizeof(request), value, size, &bytes, nullptr);
        if (returned != nullptr) {
            *returned = bytes;
        }
        return ok != FALSE;
    }
    bool PinValue(ULONG id, ULONG pin, void* value, DWORD size, DWORD* returned = nullptr) {
        KsIndexedProperty p{{kPinSet, id, kGet}, pin, 0};
        return Send(p, value, size, returned);
    }
    // A KSMULTIPLE_ITEM of the topology set: the items after its header.
    template <typename T>
    bool Multiple(ULONG id, std::vector<T>* items) {
        KsProperty p{kTopologySet, id, kGet};
        std::vector<BYTE> buffer(8 + 256 * sizeof(T));
        DWORD bytes = 0;
        if (!Send(p, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes) || bytes < 8) {
            return false;
        }
        ULONG count = 0;
        std::memcpy(&count, buffer.data() + 4, 4);
        count = std::min<ULONG>(count, static_cast<ULONG>((bytes - 8) / sizeof(T)));
        items->resize(count);
        std::memcpy(items->data(), buffer.data() + 8, count * sizeof(T));
        return true;
    }
    std::string NodeName(ULONG node) {
        KsIndexedProperty p{{kTopologySet, kTopologyName, kGet}, node, 0};
        WCHAR text[256] = {};
        if (!Send(p, text, sizeof(text) - sizeof(WCHAR))) {
            return {};
        }
        char name[MIXER_LONG_NAME_CHARS] = {};
        WideCharToMultiByte(CP_ACP, 0, text, -1, name, sizeof(name) - 1, nullptr, nullptr);
        return name;
    }
    bool NodeValue(ULONG property, ULONG node, LONG channel, bool set, LONG* value) {
        KsChannelProperty p{{{kAudioSet, property, (set ? kSet : kGet) | kTopologyFlag}, node, 0}, channel, 0};
        return Send(p, value, sizeof(*value));
    }
    bool MuxValue(ULONG node, bool set, ULONG* pin) {
        KsIndexedProperty p{{kAudioSet, kAudioMux, (set ? kSet : kGet) | kTopologyFlag}, node, 0};
        return Send(p, pin, sizeof(*pin));
    }
    // The volume range in 1/65536 dB from the node's basic support.
    bool VolumeRange(ULONG node, LONG* minimum, LONG* maximum) {
        KsChannelProperty p{{{kAudioSet, kAudioVolume, kBasicSupport | kTopologyFlag}, node, 0}, 0, 0};
        BYTE answer[40 + 16 + 16] = {};
        DWORD bytes = 0;
        if (!Send(p, answer, sizeof(answer), &bytes) || bytes < sizeof(answer)) {
            return false;
        }
        std::memcpy(minimum, answer + 64, 4);
        std::memcpy(maximum, answer + 68, 4);
        return *maximum > *minimum;
    }

private:
    HANDLE m_h;
};

// ---------------------------------------------------------------- the mixer model

struct Control {
    MIXERCONTROLA info{};
    DWORD lineId = 0;
    ULONG node = 0;
    ULONG property = 0;  // 0: the multiplexer
    ULONG channels = 1;
    LONG minimum = -96 * 65536;
    LONG maximum = 0;
    std::vector<ULONG> itemPins;  // multiplexer input per item
    std::vector<DWORD> itemLines;
    // Per channel: the raw value last set and the node value it became.
    std::vector<DWORD> lastRaw;
    std::vector<LONG> lastNode;
    std::vector<BOOL> lastKnown;
    // The node values the watcher last saw (the selected pin of a
    // multiplexer); empty until it first looked.
    std::vector<LONG> seen;
};

struct Line {
    MIXERLINEA info{};
    std::vector<DWORD> controls;
};

struct Opener {
    HWND hwnd = nullptr;  // CALLBACK_WINDOW owner, or none
};

struct CardMixer {
    std::string path;
    MIXERCAPSA caps{};
    std::vector<Line> lines;
    std::vector<Control> controls;
};

std::mutex g_lock;
std::vector<std::unique_ptr<CardMixer>> g_mixers;  // built once per filter path
std::map<HMIXER, std::pair<CardMixer*, Opener>> g_open;
UINT_PTR g_nextHandle = 0x4D580000;

// How often the watcher reads the nodes of the mixers that have window openers.
constexpr DWORD kWatchIntervalMs = 200;
std::condition_variable g_wake;
// The watcher's finished passes, under the lock.
ULONG g_watchPasses = 0;
std::thread g_watcher;
// The running watcher's own stop flag: a watcher that is ending never takes
// the flag of the one started after it.
std::shared_ptr<bool> g_pStopWatcher;

// Builds the lines and controls of one filter.
class CBuilder {
public:
    CBuilder(CFilter& filter, CardMixer& mixer) : m_filter(filter), m_mixer(mixer) {}

    bool Build() {
        ULONG pinCount = 0;
        KsProperty count{kPinSet, kPinCount, kGet};
        if (!m_filter.Send(count, &pinCount, sizeof(pinCount)) || !m_filter.Multiple(kTopologyNodes, &m_nodes) ||
            !m_filter.Multiple(kTopologyConnections, &m_connections)) {
            return false;
        }
        m_pins.resize(pinCount);
        for (ULONG pin = 0; pin < pinCount; ++pin) {
            m_filter.PinValue(kPinDataFlow, pin, &m_pins[pin].flow, sizeof(ULONG));
            m_filter.PinValue(kPinCategory, pin, &m_pins[pin].category, sizeof(GUID));
            WCHAR name[128] = {};
            if (m_filter.PinValue(kPinName, pin, name, sizeof(name) - sizeof(WCHAR))) {
                WideCharToMultiByte(CP_ACP, 0, name, -1, m_pins[pin].name, sizeof(m_pins[pin].name) - 1, nullptr,
                                    nullptr);
            }
        }
        for (ULONG pin = 0; pin < pinCount; ++pin) {
            if (m_pins[pin].flow != kFlowIn) {
                AddDestination(pin);
            }
        }
        m_mixer.caps.cDestinations = m_destinations;
        return m_destinations != 0;
    }

private:
    struct Pin {
        ULONG flow = 0;
        GUID category{};
        char name[MIXER_LONG_NAME_CHARS] = {};
    };

    // The connection that feeds (node, pin); node kFilterNode with the pin
    // a filter pin.
    std::vector<const KsConnection*> Into(ULONG node, ULONG pin, bool anyPin) const {
        std::vector<const KsConnection*> found;
        for (const KsConnection& c : m_connections) {
            if (c.ToNode == node && (anyPin || c.ToNodePin == pin)) {
                found.push_back(&c);
            }
        }
        return found;
    }

    static void Names(const char* text, CHAR* shortName, CHAR* longName) {
        lstrcpynA(longName, text, MIXER_LONG_NAME_CHARS);
        lstrcpynA(shortName, text, MIXER_SHORT_NAME_CHARS);
    }

    // A control for a node of a known type, on line `line`.
    void AddControl(ULONG node, DWORD line, std::vector<DWORD>* controls) {
        const GUID& type = m_nodes[node];
        Control c;
        c.lineId = line;
        c.node = node;
        const char* fallback = nullptr;
        if (SameGuid(type, kNodeVolume)) {
            c.property = kAudioVolume;
            c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
            c.info.Bounds.dwMaximum = 65535;
            c.info.Metrics.cSteps = 65536;
            fallback = "Volume";
            m_filter.VolumeRange(node, &c.minimum, &c.maximum);
            LONG probe = 0;
            c.channels = m_filter.NodeValue(kAudioVolume, node, 1, false, &probe) ? 2 : 1;
        } else if (SameGuid(type, kNodeMute)) {
            c.property = kAudioMute;
            c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_MUTE;
            fallback = "Mute";
        } else if (SameGuid(type, kNodeAgc)) {
            c.property = kAudioAgc;
            c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_ONOFF;
            fallback = "AGC";
        } else if (SameGuid(type, kNodeLoudness)) {
            c.property = kAudioLoudness;
            c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_LOUDNESS;
            fallback = "Loudness";
        } else {
            return;
        }
        if (c.property != kAudioVolume) {
            c.info.Bounds.dwMaximum = 1;
        }
        c.info.cbStruct = sizeof(MIXERCONTROLA);
        c.info.dwControlID = static_cast<DWORD>(m_mixer.controls.size());
        c.info.fdwControl = c.channels == 1 ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
        std::string name = m_filter.NodeName(node);
        Names(name.empty() ? fallback : name.c_str(), c.info.szShortName, c.info.szName);
        c.lastRaw.assign(c.channels, 0);
        c.lastNode.assign(c.channels, 0);
        c.lastKnown.assign(c.channels, FALSE);
        controls->push_back(c.info.dwControlID);
        m_mixer.controls.push_back(c);
    }

    // Walks back from (node, pin) to a filter pin, gathering the nodes on
    // the way (nearest the source first). Stops at a node with several
    // inputs, which it reports in *junction.
    void WalkBack(ULONG node, ULONG pin, std::vector<ULONG>* nodes, ULONG* sourcePin, ULONG* junction) const {
        *sourcePin = kFilterNode;
        *junction = kFilterNode;
        for (int guard = 0; guard < 256; ++guard) {
            std::vector<const KsConnection*> in = Into(node, pin, node != kFilterNode);
            if (in.size() != 1) {
                *junction = in.empty() ? kFilterNode : node;
                return;
            }
            const KsConnection* c = in[0];
            if (c->FromNode == kFilterNode) {
                *sourcePin = c->FromNodePin;
                return;
            }
            if (Into(c->FromNode, 0, true).size() > 1 || SameGuid(m_nodes[c->FromNode], kNodeMux) ||
                SameGuid(m_nodes[c->FromNode], kNodeSum)) {
                *junction = c->FromNode;
                return;
            }
            nodes->insert(nodes->begin(), c->FromNode);
            node = c->FromNode;
            pin = 0;
        }
    }

    void AddDestination(ULONG pin) {
        std::vector<ULONG> destinationNodes;
        ULONG directSource = kFilterNode;
        ULONG junction = kFilterNode;
        WalkBack(kFilterNode, pin, &destinationNodes, &directSource, &junction);
        if (junction != kFilterNode) {
            // A volume or multiplexer at the junction is the destination's.
            destinationNodes.insert(destinationNodes.begin(), junction);
        }
        DWORD index = m_destinations++;
        Line destination;
        destination.info.cbStruct = sizeof(MIXERLINEA);
        destination.info.dwDestination = index;
        destination.info.dwLineID = index;
        destination.info.fdwLine = MIXERLINE_LINEF_ACTIVE;
        destination.info.dwComponentType = ComponentType(m_pins[pin].category, false);
        destination.info.Target.dwType = destination.info.dwComponentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN
                                             ? MIXERLINE_TARGETTYPE_WAVEIN
                                             : MIXERLINE_TARGETTYPE_WAVEOUT;
        lstrcpynA(destination.info.Target.szPname, m_mixer.caps.szPname, MAXPNAMELEN);
        Names(m_pins[pin].name[0] != '\0' ? m_pins[pin].name : DefaultName(destination.info.dwComponentType),
              destination.info.szShortName, destination.info.szName);
        size_t destinationLine = m_mixer.lines.size();
        m_mixer.lines.push_back(destination);

        // The sources: each input of the junction, or the one pin reached.
        std::vector<std::pair<ULONG, const KsConnection*>> branches;
        if (junction != kFilterNode) {
            for (const KsConnection* c : Into(junction, 0, true)) {
                branches.push_back({c->ToNodePin, c});
            }
            std::sort(branches.begin(), branches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        std::vector<ULONG> muxPins;
        std::vector<DWORD> muxLines;
        DWORD sourceIndex = 0;
        auto addSource = [&](ULONG sourcePin, const std::vector<ULONG>& nodes) -> DWORD {
            Line source;
            source.info.cbStruct = sizeof(MIXERLINEA);
            source.info.dwDestination = index;
            source.info.dwSource = sourceIndex;
            source.info.dwLineID = (++sourceIndex << 16) | index;
            source.info.fdwLine = MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_SOURCE;
            source.info.dwComponentType = ComponentType(m_pins[sourcePin].category, true);
            Names(m_pins[sourcePin].name[0] != '\0' ? m_pins[sourcePin].name : DefaultName(source.info.dwComponentType),
                  source.info.szShortName, source.info.szName);
            for (ULONG node : nodes) {
                AddControl(node, source.info.dwLineID, &source.controls);
            }
            source.info.cControls = static_cast<DWORD>(source.controls.size());
            source.info.cChannels = Channels(source.controls);
            m_mixer.lines.push_back(source);
            return source.info.dwLineID;
        };
        for (const auto& [inputPin, c] : branches) {
            std::vector<ULONG> nodes;
            ULONG sourcePin = kFilterNode;
            ULONG inner = kFilterNode;
            if (c->FromNode == kFilterNode) {
                sourcePin = c->FromNodePin;
            } else {
                nodes.push_back(c->FromNode);
                WalkBack(c->FromNode, 0, &nodes, &sourcePin, &inner);
            }
            if (sourcePin == kFilterNode || m_pins[sourcePin].flow != kFlowIn) {
                continue;
            }
            DWORD lineId = addSource(sourcePin, nodes);
            muxPins.push_back(inputPin);
            muxLines.push_back(lineId);
        }
        if (junction == kFilterNode && directSource != kFilterNode && m_pins[directSource].flow == kFlowIn) {
            addSource(directSource, {});
        }

        Line& line = m_mixer.lines[destinationLine];
        for (ULONG node : destinationNodes) {
            if (SameGuid(m_nodes[node], kNodeMux)) {
                AddMux(node, line.info.dwLineID, muxPins, muxLines, &line.controls);
            } else {
                AddControl(node, line.info.dwLineID, &line.controls);
            }
        }
        line.info.cConnections = sourceIndex;
        line.info.cControls = static_cast<DWORD>(line.controls.size());
        line.info.cChannels = Channels(line.controls);
    }

    void AddMux(ULONG node, DWORD line, const std::vector<ULONG>& pins, const std::vector<DWORD>& lines,
                std::vector<DWORD>* controls) {
        Control c;
        c.lineId = line;
        c.node = node;
        c.info.cbStruct = sizeof(MIXERCONTROLA);
        c.info.dwControlID = static_cast<DWORD>(m_mixer.controls.size());
        c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_MUX;
        c.info.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
        c.info.cMultipleItems = static_cast<DWORD>(pins.size());
        c.info.Bounds.dwMaximum = c.info.cMultipleItems != 0 ? c.info.cMultipleItems - 1 : 0;
        std::string name = m_filter.NodeName(node);
        Names(name.empty() ? "Recording Source" : name.c_str(), c.info.szShortName, c.info.szName);
        c.itemPins = pins;
        c.itemLines = lines;
        controls->push_back(c.info.dwControlID);
        m_mixer.controls.push_back(c);
    }

    DWORD Channels(const std::vector<DWORD>& controls) const {
        for (DWORD id : controls) {
            if (m_mixer.controls[id].property == kAudioVolume) {
                return m_mixer.controls[id].channels;
            }
        }
        return 1;
    }

    static const char* DefaultName(DWORD type) {
        switch (type) {
        case MIXERLINE_COMPONENTTYPE_DST_SPEAKERS:
            return "Speakers";
        case MIXERLINE_COMPONENTTYPE_DST_WAVEIN:
            return "Recording Control";
        case MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT:
            return "Wave";
        case MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE:
            return "Microphone";
        case MIXERLINE_COMPONENTTYPE_SRC_LINE:
            return "Line In";
        case MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC:
            return "CD Player";
        default:
            return "Line";
        }
    }

    CFilter& m_filter;
    CardMixer& m_mixer;
    std::vector<Pin> m_pins;
    std::vector<GUID> m_nodes;
    std::vector<KsConnection> m_connections;
    DWORD m_destinations = 0;
};

// The product name: the interface's friendly name, else a fixed one.
void ProductName(const std::string& path, CHAR* name) {
    std::string key = path;
    size_t slash = key.find_last_of('\\');
    if (key.compare(0, 4, "\\\\?\\") == 0 && slash != std::string::npos && slash >= 4) {
        key = "System\\CurrentControlSet\\Control\\DeviceClasses\\{dda54a40-1e4c-11d1-a050-405705c10000}\\##?#" +
              key.substr(4, slash - 3) + "#" + key.substr(slash + 1) + "\\Device Parameters";
        char text[MAXPNAMELEN] = {};
        DWORD bytes = sizeof(text);
        if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "FriendlyName", RRF_RT_REG_SZ, nullptr, text, &bytes) ==
            ERROR_SUCCESS) {
            lstrcpynA(name, text, MAXPNAMELEN);
            return;
        }
    }
    lstrcpynA(name, "Card Mixer", MAXPNAMELEN);
}

// The card's topology filters now, each with its mixer (built at first sight).
std::vector<CardMixer*> CurrentMixers() {
    std::vector<std::string> paths;
    HDEVINFO set =
        win::SetupDiGetClassDevsA(&kTopologyCategory, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set != INVALID_HANDLE_VALUE) {
        for (DWORD i = 0; i < 16; ++i) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            if (!win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopologyCategory, i, &data)) {
                break;
            }
            BYTE buffer[1024] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer) - 1, nullptr, nullptr)) {
                paths.push_back(detail->DevicePath);
            }
        }
        win::SetupDiDestroyDeviceInfoList(set);
    }
    // Mixers are numbered in the order the system lists the interfaces: by
    // their registry keys, which sort without regard to case.
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return lstrcmpiA(a.c_str(), b.c_str()) < 0; });
    std::vector<CardMixer*> mixers;
    for (const std::string& path : paths) {
        auto known = std::find_if(g_mixers.begin(), g_mixers.end(), [&](const auto& m) { return m->path == path; });
        if (known != g_mixers.end()) {
            ProductName(path, (*known)->caps.szPname);  // the name may have been set since
            mixers.push_back(known->get());
            continue;
        }
        auto mixer = std::make_unique<CardMixer>();
        mixer->path = path;
        ProductName(path, mixer->caps.szPname);
        CFilter filter(path);
        if (!filter.Ok() || !CBuilder(filter, *mixer).Build()) {
            continue;
        }
        mixers.push_back(mixer.get());
        g_mixers.push_back(std::move(mixer));
    }
    return mixers;
}

// The mixer an object names: an open handle, or a mixer index.
CardMixer* Resolve(HMIXEROBJ object, DWORD flags, HMIXER* handle) {
    *handle = nullptr;
    if ((flags & MIXER_OBJECTF_HANDLE) != 0) {
        auto open = g_open.find(reinterpret_cast<HMIXER>(object));
        if (open == g_open.end()) {
            return nullptr;
        }
        *handle = open->first;
        return open->second.first;
    }
    if ((flags & 0x70000000) != MIXER_OBJECTF_MIXER) {
        return nullptr;
    }
    std::vector<CardMixer*> mixers = CurrentMixers();
    UINT_PTR index = reinterpret_cast<UINT_PTR>(object);
    return index < mixers.size() ? mixers[index] : nullptr;
}

Line* FindLine(CardMixer* mixer, DWORD lineId) {
    for (Line& line : mixer->lines) {
        if (line.info.dwLineID == lineId) {
            return &line;
        }
    }
    return nullptr;
}

// The control's node values now: one per channel, or the multiplexer's pin.
bool ReadNodes(CFilter& filter, const Control& c, std::vector<LONG>* values) {
    values->clear();
    if (c.property == 0) {
        ULONG pin = 0;
        if (!filter.MuxValue(c.node, false, &pin)) {
            return false;
        }
        values->push_back(static_cast<LONG>(pin));
        return true;
    }
    for (ULONG ch = 0; ch < c.channels; ++ch) {
        LONG value = 0;
        if (!filter.NodeValue(c.property, c.node, static_cast<LONG>(ch), false, &value)) {
            return false;
        }
        values->push_back(value);
    }
    return true;
}

// Under the lock: posts MM_MIXM_CONTROL_CHANGE for the control to each
// window opener of the mixer.
void NotifyOpeners(const CardMixer* mixer, DWORD controlId) {
    for (const auto& [h, open] : g_open) {
        if (open.first == mixer && open.second.hwnd != nullptr) {
            PostMessageA(open.second.hwnd, MM_MIXM_CONTROL_CHANGE, reinterpret_cast<WPARAM>(h), controlId);
        }
    }
}

// Under the lock: reads every control of the mixer and tells its window
// openers of each whose nodes changed since the last look.
void WatchMixer(CardMixer* mixer) {
    CFilter filter(mixer->path);
    if (!filter.Ok()) {
        return;
    }
    std::vector<LONG> now;
    for (Control& c : mixer->controls) {
        if (!ReadNodes(filter, c, &now)) {
            continue;
        }
        if (!c.seen.empty() && now != c.seen) {
            NotifyOpeners(mixer, c.info.dwControlID);
        }
        c.seen = now;
    }
}

void WatchLoop(std::shared_ptr<bool> stop) {
    std::unique_lock<std::mutex> lock(g_lock);
    while (!*stop) {
        g_wake.wait_for(lock, std::chrono::milliseconds(kWatchIntervalMs));
        if (*stop) {
            break;
        }
        std::vector<CardMixer*> watched;
        for (const auto& [h, open] : g_open) {
            if (open.second.hwnd != nullptr && std::find(watched.begin(), watched.end(), open.first) == watched.end()) {
                watched.push_back(open.first);
            }
        }
        for (CardMixer* mixer : watched) {
            WatchMixer(mixer);
        }
        ++g_watchPasses;
    }
}

void StopWatcher();

// Ends the watcher when the program ends; made at the first window opener,
// so it goes before the globals the watcher uses.
struct WatcherOwner {
    ~WatcherOwner() { StopWatcher(); }
};

// Ends the watcher when it runs; called without the lock.
void StopWatcher() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_watcher.joinable()) {
            return;
        }
        *g_pStopWatcher = true;
        ending = std::move(g_watcher);
    }
    g_wake.notify_all();
    ending.join();
}

LONG RawToNode(const Control& c, DWORD raw) {
    return c.minimum + static_cast<LONG>((static_cast<LONGLONG>(c.maximum) - c.minimum) * raw / 65535);
}

DWORD NodeToRaw(const Control& c, LONG value) {
    value = std::clamp(value, c.minimum, c.maximum);
    return static_cast<DWORD>((static_cast<LONGLONG>(value) - c.minimum) * 65535 / (c.maximum - c.minimum));
}

}  // namespace

UINT mixerGetNumDevs() {
    std::lock_guard<std::mutex> guard(g_lock);
    return static_cast<UINT>(CurrentMixers().size());
}

MMRESULT mixerGetDevCapsA(UINT_PTR uMxId, LPMIXERCAPSA pmxcaps, UINT cbmxcaps) {
    if (pmxcaps == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    HMIXER handle;
    CardMixer* mixer = Resolve(reinterpret_cast<HMIXEROBJ>(uMxId), MIXER_OBJECTF_MIXER, &handle);
    if (mixer == nullptr) {
        auto open = g_open.find(reinterpret_cast<HMIXER>(uMxId));
        mixer = open != g_open.end() ? open->second.first : nullptr;
    }
    if (mixer == nullptr) {
        return MMSYSERR_BADDEVICEID;
    }
    std::memcpy(pmxcaps, &mixer->caps, std::min<size_t>(cbmxcaps, sizeof(MIXERCAPSA)));
    return MMSYSERR_NOERROR;
}

MMRESULT mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen) {
    if (phmx == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *phmx = nullptr;
    if ((fdwOpen & CALLBACK_TYPEMASK) != CALLBACK_NULL && (fdwOpen & CALLBACK_TYPEMASK) != CALLBACK_WINDOW) {
        return MMSYSERR_NOTSUPPORTED;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<CardMixer*> mixers = CurrentMixers();
    if (uMxId >= mixers.size()) {
        return MMSYSERR_BADDEVICEID;
    }
    Opener opener;
    if ((fdwOpen & CALLBACK_TYPEMASK) == CALLBACK_WINDOW) {
        opener.hwnd = reinterpret_cast<HWND>(dwCallback);
        if (opener.hwnd != nullptr && !IsWindow(opener.hwnd)) {
            return MMSYSERR_INVALPARAM;
        }
    }
    HMIXER handle = reinterpret_cast<HMIXER>(g_nextHandle++);
    g_open[handle] = {mixers[uMxId], opener};
    if (opener.hwnd != nullptr && !g_watcher.joinable()) {
        static WatcherOwner owner;
        g_pStopWatcher = std::make_shared<bool>(false);
        g_watcher = std::thread(WatchLoop, g_pStopWatcher);
    }
    *phmx = handle;
    return MMSYSERR_NOERROR;
}

// The watcher ends with the last window opener, in the program's own time:
// left to the end of the process it would be joined from the loader's exit,
// where the thread cannot end.
MMRESULT mixerClose(HMIXER hmx) {
    bool windowsLeft = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_open.erase(hmx) == 0) {
            return MMSYSERR_INVALHANDLE;
        }
        for (const auto& [h, open] : g_open) {
            windowsLeft = windowsLeft || open.second.hwnd != nullptr;
        }
    }
    if (!windowsLeft) {
        StopWatcher();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, LPMIXERLINEA pmxl, DWORD fdwInfo) {
    if (pmxl == nullptr || pmxl->cbStruct < sizeof(MIXERLINEA)) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    HMIXER handle;
    CardMixer* mixer = Resolve(hmxobj, fdwInfo, &handle);
    if (mixer == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    const Line* found = nullptr;
    for (const Line& line : mixer->lines) {
        bool source = (line.info.fdwLine & MIXERLINE_LINEF_SOURCE) != 0;
        switch (fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) {
        case MIXER_GETLINEINFOF_DESTINATION:
            found = !source && line.info.dwDestination == pmxl->dwDestination ? &line : found;
            break;
        case MIXER_GETLINEINFOF_SOURCE:
            found = source && line.info.dwDestination == pmxl->dwDestination && line.info.dwSource == pmxl->dwSource
                        ? &line
                        : found;
            break;
        case MIXER_GETLINEINFOF_LINEID:
            found = line.info.dwLineID == pmxl->dwLineID ? &line : found;
            break;
        case MIXER_GETLINEINFOF_COMPONENTTYPE:
            found = found == nullptr && line.info.dwComponentType == pmxl->dwComponentType ? &line : found;
            break;
        default:
            return MMSYSERR_NOTSUPPORTED;
        }
    }
    if (found == nullptr) {
        return (fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) == MIXER_GETLINEINFOF_LINEID ? MIXERR_INVALLINE
                                                                                     : MMSYSERR_INVALPARAM;
    }
    *pmxl = found->info;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControlsA(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSA pmxlc, DWORD fdwControls) {
    if (pmxlc == nullptr || pmxlc->cbmxctrl < sizeof(MIXERCONTROLA) || pmxlc->pamxctrl == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    HMIXER handle;
    CardMixer* mixer = Resolve(hmxobj, fdwControls, &handle);
    if (mixer == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    switch (fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
        Line* line = FindLine(mixer, pmxlc->dwLineID);
        if (line == nullptr) {
            return MIXERR_INVALLINE;
        }
        if (pmxlc->cControls != line->controls.size()) {
            return MMSYSERR_INVALPARAM;
        }
        for (size_t i = 0; i < line->controls.size(); ++i) {
            pmxlc->pamxctrl[i] = mixer->controls[line->controls[i]].info;
        }
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID:
        if (pmxlc->dwControlID >= mixer->controls.size()) {
            return MIXERR_INVALCONTROL;
        }
        pmxlc->dwLineID = mixer->controls[pmxlc->dwControlID].lineId;
        *pmxlc->pamxctrl = mixer->controls[pmxlc->dwControlID].info;
        return MMSYSERR_NOERROR;
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
        Line* line = FindLine(mixer, pmxlc->dwLineID);
        if (line == nullptr) {
            return MIXERR_INVALLINE;
        }
        for (DWORD id : line->controls) {
            if (mixer->controls[id].info.dwControlType == pmxlc->dwControlType) {
                *pmxlc->pamxctrl = mixer->controls[id].info;
                return MMSYSERR_NOERROR;
            }
        }
        return MIXERR_INVALCONTROL;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails) {
    if (pmxcd == nullptr || pmxcd->paDetails == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    HMIXER handle;
    CardMixer* mixer = Resolve(hmxobj, fdwDetails, &handle);
    if (mixer == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (pmxcd->dwControlID >= mixer->controls.size()) {
        return MIXERR_INVALCONTROL;
    }
    Control& c = mixer->controls[pmxcd->dwControlID];
    CFilter filter(mixer->path);
    if (!filter.Ok()) {
        return MMSYSERR_NODRIVER;
    }
    if (c.property == 0) {  // the multiplexer: one BOOLEAN or one text per item
        if (pmxcd->cMultipleItems != c.itemPins.size()) {
            return MMSYSERR_INVALPARAM;
        }
        if ((fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK) == MIXER_GETCONTROLDETAILSF_LISTTEXT) {
            if (pmxcd->cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTA)) {
                return MMSYSERR_INVALPARAM;
            }
            auto* texts = static_cast<MIXERCONTROLDETAILS_LISTTEXTA*>(pmxcd->paDetails);
            for (size_t i = 0; i < c.itemLines.size(); ++i) {
                const Line* source = FindLine(mixer, c.itemLines[i]);
                texts[i].dwParam1 = c.itemLines[i];
                texts[i].dwParam2 = source != nullptr ? source->info.dwComponentType : 0;
                lstrcpynA(texts[i].szName, source != nullptr ? source->info.szName : "", MIXER_LONG_NAME_CHARS);
            }
            return MMSYSERR_NOERROR;
        }
        ULONG selected = 0;
        if (!filter.MuxValue(c.node, false, &selected)) {
            return MMSYSERR_ERROR;
        }
        auto* values = static_cast<MIXERCONTROLDETAILS_BOOLEAN*>(pmxcd->paDetails);
        for (size_t i = 0; i < c.itemPins.size(); ++i) {
            values[i].fValue = c.itemPins[i] == selected;
        }
        return MMSYSERR_NOERROR;
    }
    if ((fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_GETCONTROLDETAILSF_VALUE ||
        pmxcd->cbDetails < sizeof(DWORD) || pmxcd->cChannels == 0) {
        return MMSYSERR_INVALPARAM;
    }
    auto* values = static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails);
    DWORD channels = std::min<DWORD>(pmxcd->cChannels, c.channels);
    for (DWORD ch = 0; ch < channels; ++ch) {
        LONG value = 0;
        if (!filter.NodeValue(c.property, c.node, static_cast<LONG>(ch), false, &value)) {
            return MMSYSERR_ERROR;
        }
        if (c.property != kAudioVolume) {
            values[ch].dwValue = value != 0 ? 1 : 0;
        } else {
            // The raw value last set reads back while the node still holds what it became.
            values[ch].dwValue = c.lastKnown[ch] && c.lastNode[ch] == value ? c.lastRaw[ch] : NodeToRaw(c, value);
        }
    }
    for (DWORD ch = channels; ch < pmxcd->cChannels; ++ch) {
        values[ch] = values[0];
    }
    return MMSYSERR_NOERROR;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails) {
    if (pmxcd == nullptr || pmxcd->paDetails == nullptr ||
        (fdwDetails & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE) {
        return MMSYSERR_INVALPARAM;
    }
    DWORD controlId = pmxcd->dwControlID;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        HMIXER handle;
        CardMixer* mixer = Resolve(hmxobj, fdwDetails, &handle);
        if (mixer == nullptr) {
            return MMSYSERR_INVALHANDLE;
        }
        if (controlId >= mixer->controls.size()) {
            return MIXERR_INVALCONTROL;
        }
        Control& c = mixer->controls[controlId];
        CFilter filter(mixer->path);
        if (!filter.Ok()) {
            return MMSYSERR_NODRIVER;
        }
        if (c.property == 0) {
            if (pmxcd->cMultipleItems != c.itemPins.size()) {
                return MMSYSERR_INVALPARAM;
            }
            auto* values = static_cast<const MIXERCONTROLDETAILS_BOOLEAN*>(pmxcd->paDetails);
            size_t chosen = c.itemPins.size();
            for (size_t i = 0; i < c.itemPins.size() && chosen == c.itemPins.size(); ++i) {
                chosen = values[i].fValue ? i : chosen;
            }
            ULONG pin = chosen < c.itemPins.size() ? c.itemPins[chosen] : 0;
            if (chosen == c.itemPins.size() || !filter.MuxValue(c.node, true, &pin)) {
                return MMSYSERR_ERROR;
            }
        } else {
            if (pmxcd->cChannels == 0 || pmxcd->cbDetails < sizeof(DWORD)) {
                return MMSYSERR_INVALPARAM;
            }
            auto* values = static_cast<const MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails);
            for (DWORD ch = 0; ch < c.channels; ++ch) {
                DWORD raw =
                    std::min<DWORD>(values[pmxcd->cChannels == 1 ? 0 : std::min(ch, pmxcd->cChannels - 1)].dwValue,
                                    c.info.Bounds.dwMaximum);
                LONG value = c.property == kAudioVolume ? RawToNode(c, raw) : (raw != 0 ? 1 : 0);
                if (!filter.NodeValue(c.property, c.node, static_cast<LONG>(ch), true, &value)) {
                    return MMSYSERR_ERROR;
                }
                LONG became = value;
                if (c.property == kAudioVolume &&
                    filter.NodeValue(c.property, c.node, static_cast<LONG>(ch), false, &became)) {
                    c.lastRaw[ch] = raw;
                    c.lastNode[ch] = became;
                    c.lastKnown[ch] = TRUE;
                }
            }
        }
        // The watcher takes what this process set as seen: it is told here.
        if (!c.seen.empty()) {
            ReadNodes(filter, c, &c.seen);
        }
        NotifyOpeners(mixer, controlId);
    }
    return MMSYSERR_NOERROR;
}

ULONG MixerWatchPassesForTest() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_watchPasses;
}

}  // namespace win
