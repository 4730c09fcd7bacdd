// What the engine relies on of the 3D renderer's objects: the voice as the
// slot tables and the voice list see it, the source records, the listener,
// and the factories through which the engine makes them. The renderer's
// classes derive from these contracts.
#pragma once

#include <ntddk.h>

#include "FxAlloc.h"
#include "FxInterfaces.h"

class CFxEngine;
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
#define FX_VOICE_PLAYING  1
#define FX_VOICE_FINISHED 2

// A voice as the engine keeps it. The voice owns the fields above the line
// and keeps them current; the engine owns SlotCount and EngineLink. The
// operations run under the engine lock (PASSIVE_LEVEL).
class CFxVoiceEntry {
public:
    CFxVoiceEntry() : Is3D(0), PlayState(0), Priority(0), SourceId(0), SlotCount(0) {
        InitializeListHead(&EngineLink.Entry);
        EngineLink.Owner = this;
    }
    virtual ~CFxVoiceEntry() {}

    ULONG Is3D;
    ULONG PlayState;  // FX_VOICE_PLAYING, FX_VOICE_FINISHED or 0
    ULONG Priority;   // the voice manager's priority: above the bar is evicted first
    ULONG SourceId;   // the source record the voice follows
    // ----
    ULONG SlotCount;           // mixer slots held, kept by CFxEngine::UpdateSlotUse
    FX_VOICE_LINK EngineLink;  // the engine's voice list

    // Takes mixer slots (places the voice through CFxEngine::PlaceVoice and
    // accounts them with UpdateSlotUse). 0 = success; FXERR_RENDERER_REFUSED
    // when no slot is free, which lets the engine free one.
    virtual HRESULT TakeSlot(ULONG Force) = 0;
    // Gives back every slot it holds (UpdateSlotUse down to 0).
    virtual VOID ReleaseSlot() = 0;
    // The eviction order: the smallest weight is evicted first.
    virtual ULONG StealWeight() = 0;
    // The engine is taking the voice's slot away: the voice stops.
    virtual VOID NotifyEviction() = 0;
    // Rooms: drop the voice's link to the room processor; hook it up for a
    // room kind (8, 2 or 4, 1).
    virtual VOID DetachFromRoom() = 0;
    virtual HRESULT HookToRoom(ULONG Kind) = 0;
    // Sources: a new current source (the voice decides whether it follows
    // sources); the values of the source it follows changed.
    virtual VOID HookToSource(ULONG Id) = 0;
    virtual VOID RefreshForSource(ULONG Id) = 0;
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

// Makes, constructs and initialises a voice of Kind (0 3D-capable, 1
// multichannel, 2 stereo) for the engine; *Voice is its IFxVoice. A failed
// initialisation destroys the voice and returns the failure.
HRESULT FxCreateVoiceObject(CFxEngine* Engine, PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                            ULONG Is3D, ULONG_PTR Argument, ULONG Kind);
// Makes the source record for Id; NULL when it cannot be made.
CFxSourceRecord* FxCreateSourceRecord(CFxEngine* Engine, ULONG Id);
