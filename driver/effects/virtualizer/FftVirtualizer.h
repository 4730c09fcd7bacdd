// The engine's headphone and virtual-speaker virtualizer: block framing of
// the engine's channel buffers around the shared convolver core, with the
// enable check, the LFE fold of the headphone configuration and the output
// scale.
#pragma once

#include <ntddk.h>

#include "ConvVirtualizer.h"
#include "FxAlgorithms.h"

class CFxFftVirtualizer final : public CFftVirtualizer {
public:
    CFxFftVirtualizer(FILTER_BLOCK_TABLE* Table, CFxEngineCore* Owner, CFxParams* Params);
    ~CFxFftVirtualizer() override;

    // Makes the core and plans its transform (PASSIVE_LEVEL); 1 on success.
    ULONG CreateTransform() override;
    // Takes the engine's blocks, clears all state and selects the default
    // filters (room 1 at 48000 Hz); 1 on success.
    ULONG LoadFilters() override;
    // Stores the room or mode and the rate; the next Process rebuilds.
    VOID Set(ULONG ModeOrRoom, ULONG Rate) override;
    // Reads engine channels 0..5 of In and writes channels 0 and 1 of Out
    // (the engine passes one array for both). Calls whose lengths divide the
    // 512-frame block come out 512 - length frames late; other lengths are
    // cut at the block boundary and come out 512 frames late.
    VOID Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) override;

    ULONG FillCount() const { return m_ulFill; }
    CConvVirtualizer* Core() const { return m_pCore; }

private:
    VOID ClearFraming();

    CConvVirtualizer* m_pCore;
    FILTER_BLOCK_TABLE* m_pTable;
    CFxEngineCore* m_pOwner;
    CFxParams* m_pParams;
    ULONG m_ulModeOrRoom;
    ULONG m_ulRate;
    BOOL m_bRebuild;
    ULONG m_ulFill;
    float m_Input[VIRTUALIZER_BLOCK_FRAMES * FILTER_INPUTS];
    float m_Output[VIRTUALIZER_BLOCK_FRAMES * FILTER_OUTPUTS];
};
