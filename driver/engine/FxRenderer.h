// What the engine relies on of the 3D renderer's objects: the voice as the
// slot tables and the voice list see it, the source records, the listener,
// the room processor, and the factories through which the engine makes
// them and its mixer nodes. The renderer's classes derive from these
// contracts.
#pragma once

#include <ntddk.h>

#include "FxAlloc.h"
#include "FxInterfaces.h"

class CFxEngine;
class CFxEngineCore;
class CFxVoiceEntry;
class CFxSourceRecord;

// A list link that knows its owner.
struct FX_VOICE_LINK {
    LIST_ENTRY Entry;
    CFxVoiceEntry* Owner;
};
struct FX_SOURCE_LINK {
    LIST_ENTRY Entry;
    CFxSourceRecord* Owner;
};

// Play states the engine reads.
#define FX_VOICE_PLAYING 1
#define FX_VOICE_STOPPED 2

// A voice as the engine drives it. The engine owns EngineLink and the slot
// count (through SetResourcesHeld); the voice answers the rest. The
// engine calls these under its lock (PASSIVE_LEVEL), from rebuilds on any
// thread: a voice that runs its own Prepare or Close holds the same lock
// (CFxEngine::LockEngine), and leaves the voice list before it closes for
// good.
class CFxVoiceEntry {
public:
    CFxVoiceEntry() {
        InitializeListHead(&EngineLink.Entry);
        EngineLink.Owner = this;
    }
    virtual ~CFxVoiceEntry() {}

    virtual BOOL Is3D() const = 0;
    virtual ULONG PlayState() const = 0;  // FX_VOICE_PLAYING, FX_VOICE_STOPPED or 0
    // The voice manager's priority: a higher one is evicted first.
    virtual ULONG StealRank() const = 0;
    // The source record the voice follows.
    virtual ULONG ListenerId() const = 0;
    // Mixer slots held, kept by CFxEngine::UpdateSlotUse.
    virtual ULONG ResourcesHeld() const = 0;
    virtual VOID SetResourcesHeld(ULONG Count) = 0;
    // Takes mixer slots (places itself through CFxEngine::PlaceVoice and
    // accounts them with UpdateSlotUse). 0 = success; FXERR_RENDERER_REFUSED
    // when no slot is free, which lets the engine free one.
    virtual HRESULT Prepare(ULONG Force) = 0;
    // Gives back every slot it holds.
    virtual VOID Close() = 0;
    // The eviction order: the lowest level is evicted first.
    virtual ULONG PriorityLevel() const = 0;
    // The engine takes the voice's slot away: the voice stops.
    virtual VOID ForceStop() = 0;
    // Drops the voice's link to the room processor.
    virtual VOID DropSendObject() = 0;
    // Hooks the voice up for a room kind (8, 2 or 4, 1).
    virtual HRESULT AttachToRoom(ULONG Kind) {
        UNREFERENCED_PARAMETER(Kind);
        return 0;
    }
    // A new current source record (the voice decides whether it follows
    // sources); the values of the record it follows changed.
    virtual VOID BindListener(ULONG Id) { UNREFERENCED_PARAMETER(Id); }
    virtual VOID Update3D(ULONG Id) { UNREFERENCED_PARAMETER(Id); }

    FX_VOICE_LINK EngineLink;  // the engine's voice list
};

// A source record, kept by the engine in a list keyed by its id.
class CFxSourceRecord {
public:
    explicit CFxSourceRecord(ULONG SourceId) : Id(SourceId) {
        InitializeListHead(&EngineLink.Entry);
        EngineLink.Owner = this;
    }
    virtual ~CFxSourceRecord() {}
    CFxSourceRecord(const CFxSourceRecord&) = delete;
    CFxSourceRecord& operator=(const CFxSourceRecord&) = delete;

    virtual VOID Enable() = 0;

    static PVOID operator new(size_t Size) noexcept { return FxAlloc(Size); }
    static VOID operator delete(PVOID Block) {
        if (Block != NULL) {
            FxFree(Block);
        }
    }

    ULONG Id;
    FX_SOURCE_LINK EngineLink;
};

// The 3D listener embedded in the engine: while committed it applies no
// changes and the engine's tick does nothing.
class CFxListener {
public:
    CFxListener() : m_bReady(TRUE) {}
    VOID Reset() { m_bReady = TRUE; }
    VOID Commit() { m_bReady = FALSE; }
    VOID Restart() { m_bReady = TRUE; }
    BOOL IsReady() const { return m_bReady; }

private:
    BOOL m_bReady;
};

// The room (reverb) processor; its kind is 1, 2, 4 or 8.
class CFxRoomProcessor {
public:
    CFxRoomProcessor() : m_ulKind(0) {}
    virtual ~CFxRoomProcessor() {}
    CFxRoomProcessor(const CFxRoomProcessor&) = delete;
    CFxRoomProcessor& operator=(const CFxRoomProcessor&) = delete;

    ULONG Kind() const { return m_ulKind; }
    VOID SetKind(ULONG Kind) { m_ulKind = Kind; }

    // Applies an environment record (copied) with the engine's reverb flags.
    virtual VOID ApplyEnvironment(const FX_ENVIRONMENT* Record, ULONG Flags, ULONG ReverbEnable) = 0;
    virtual VOID PrepareGlobalReverb() = 0;
    virtual VOID TakeListenerParams(CFxListener* Listener) = 0;
    // After a graph or source change.
    virtual VOID Refresh() = 0;
    // Kinds 1 and 8.
    virtual VOID InitForKind(ULONG Kind) = 0;

    static PVOID operator new(size_t Size) noexcept { return FxAlloc(Size); }
    static VOID operator delete(PVOID Block) {
        if (Block != NULL) {
            FxFree(Block);
        }
    }

private:
    ULONG m_ulKind;
};

// Makes, constructs and initialises a voice of Kind (0 3D-capable, 1
// multichannel, 2 stereo) for the engine; *Voice is its IFxVoice. A failed
// initialisation destroys the voice and returns the failure.
HRESULT FxCreateVoiceObject(CFxEngine* Engine, PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                            ULONG Is3D, ULONG_PTR Argument, ULONG Kind);
// Makes the source record for Id; NULL when it cannot be made.
CFxSourceRecord* FxCreateSourceRecord(CFxEngine* Engine, ULONG Id);

// Mixer node kinds.
#define FX_NODE_PRIMARY      0
#define FX_NODE_3D           1
#define FX_NODE_STEREO       2
#define FX_NODE_MULTICHANNEL 3
#define FX_NODE_HIGH_RATE    4
#define FX_NODE_ROOM         5

// Makes and initialises a mixer node of Kind for (Rate, Channels, Flag);
// *Node holds one reference. A failed initialisation releases the node and
// returns the failure. The engine's nodes are the renderer's mix stages
// (FxCreateMixStageNode); tests give it others.
typedef HRESULT (*PFX_CREATE_MIXER_NODE)(CFxEngine* Engine, ULONG Rate, ULONG Channels, ULONG Flag, ULONG Kind,
                                         PFXMIXERNODE* Node);
// The matrix decoder of a node (FxCreateMatrixDecoder); tests give others.
typedef HRESULT (*PFX_CREATE_MATRIX_DECODER)(CFxEngineCore* Engine, PFXMIXERNODE Node, ULONG Code, ULONG Rate,
                                             ULONG OutputChannels, ULONG Source, PUNKNOWN* Decoder);
// The adapter that splits a multichannel 2D voice between two nodes (the
// front pair through the stereo node's decoder, the rest whole), bound to
// the engine's parameter record and set up for the voice's rate, the
// output channels, the mixing width and the configuration code; *Adapter
// holds one reference; E_OUTOFMEMORY when the adapter declines the voice.
HRESULT FxCreateVoiceAdapter(CFxEngine* Engine, PUNKNOWN Voice, ULONG Rate, ULONG OutputChannels, ULONG MixBits,
                             ULONG Code, PUNKNOWN* Adapter);
typedef HRESULT (*PFX_CREATE_VOICE_ADAPTER)(CFxEngine* Engine, PUNKNOWN Voice, ULONG Rate, ULONG OutputChannels,
                                            ULONG MixBits, ULONG Code, PUNKNOWN* Adapter);
// The high-rate node's sink, initialised for the node, with one reference.
// E_NOTIMPL: no high-rate sink in this driver.
HRESULT FxCreateHighRateSink(PFXMIXERNODE Node, IFxHighRateSink** Sink);
typedef HRESULT (*PFX_CREATE_HIGH_RATE_SINK)(PFXMIXERNODE Node, IFxHighRateSink** Sink);
// The room processor for the engine; NULL when it cannot be made.
CFxRoomProcessor* FxCreateRoomProcessor(CFxEngine* Engine);
// The room node's two companions: made, attached to the room node at the
// room rate, the processor hooked to the second.
HRESULT FxCreateRoomCompanions(CFxEngine* Engine, PFXMIXERNODE RoomNode, ULONG RoomRate, CFxRoomProcessor* Processor);
