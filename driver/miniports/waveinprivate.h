// What the wave-in pair's files share: pool tags, node and pin ids, the
// names of its pins and nodes, its descriptors and the tables that fill them.
#pragma once

#include <ksmedia.h>

#include "pooltag.h"
#include "wavein.h"

#define WAVEIN_TAG        PoolTag("WiPo")
#define PARAM_TAG         PoolTag("WiWg")
#define WAVEIN_STREAM_TAG PoolTag("PcNw")
#define STORE_INDEX       3
#define NODE_VOLUME       24
#define NODE_MUTE         57
#define PROBE_MAGIC       0xABCDEF
#define FLAG_REGISTER     0x1
#define FLAG_LISTENER     0x2
#define VOLUME_MIN        (-2949120)  // -45 dB
#define VOLUME_STEP       0x18000     // 1.5 dB

// Logical ids.
#define LOGICAL_CAPTURE_PIN 0
#define LOGICAL_WAVE_BRIDGE 1
#define LOGICAL_TOPO_BRIDGE 14
#define LOGICAL_CONNECTOR   17

// Setting-name rows of the node-value records.
#define SETTING_LINE_IN_VOL 24

DEFINE_GUID(NAME_WAVEIN_CONNECTOR, 0x209A9FAC, 0x0A88, 0x4EC9, 0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F);
DEFINE_GUID(NAME_WAVEIN_VOLUME, 0x185FEDF6, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(NAME_WAVEIN_CAPTURE, 0x185FEDFA, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(PINNAME_WAVEIN_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

// The analog range of the bridge pins (waveinwave.cpp).
extern const PKSDATARANGE g_WaveInAnalogList[1];

// A pin of either filter with the analog range; the wave filter's capture pin
// gets the capture ranges in its place.
constexpr PCPIN_DESCRIPTOR WaveInPin(KSPIN_DATAFLOW Flow, KSPIN_COMMUNICATION Communication, const GUID* Category,
                                     const GUID* Name, ULONG Instances) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = Instances;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = g_WaveInAnalogList;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = Communication;
    pin.KsPinDescriptor.Category = Category;
    pin.KsPinDescriptor.Name = Name;
    return pin;
}

// The topology filter's private set and jack, and its two nodes
// (waveinprops.cpp).
extern const PCAUTOMATION_TABLE g_WaveInFilterAutomation;
extern const PCAUTOMATION_TABLE g_WaveInVolumeAutomation;
extern const PCAUTOMATION_TABLE g_WaveInMuteAutomation;
