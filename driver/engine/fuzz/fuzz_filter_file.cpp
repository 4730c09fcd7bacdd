// Fuzz target for the filter-parameter file: the input is the file's scrambled
// region. It drives descrambling, the block split and checks, and for a file
// that loads, the virtualizer's parse, partition decoding, coverage, the
// selection of every block and a block of convolution.
#include <stddef.h>
#include <stdint.h>

#include "ConvVirtualizer.h"
#include "FilterBlocks.h"

namespace {

void ExerciseVirtualizer(FILTER_BLOCK_TABLE* Table) {
    CConvVirtualizer* virtualizer = CConvVirtualizer::Create(Table);
    if (virtualizer == NULL) {
        return;
    }
    CopyFilterBlockTable(Table, virtualizer->BlockPointers());
    virtualizer->LoadFilters();
    static float buffers[8][128];
    float* channels[8];
    for (ULONG c = 0; c < 8; ++c) {
        channels[c] = buffers[c];
    }
    for (ULONG b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        FILTER_BLOCK_INFO info;
        ParseFilterBlock(Table->Blocks[b], MAXULONG, &info);
        virtualizer->RequestFilter(ULONG(info.ModeId), ULONG(info.Rate == FILTER_RATE_ANY ? 48000 : info.Rate));
        for (ULONG call = 0; call < 4; ++call) {
            for (ULONG c = 0; c < 6; ++c) {
                for (ULONG n = 0; n < 128; ++n) {
                    buffers[c][n] = float((n * 37 + c * 11 + call) % 200) * 100.0f - 10000.0f;
                }
            }
            virtualizer->Process(channels, channels, 128, BOOLEAN(b & 1));
        }
    }
    CConvVirtualizer::Free(virtualizer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > 0x7FFFFFFF) {
        return 0;
    }
    FILTER_BLOCK_TABLE table = {};
    if (LoadFilterBlocksFromBuffer(&table, Data, ULONG(Size), "fuzz")) {
        ExerciseVirtualizer(&table);
        FreeFilterBlocks(&table);
    }
    return 0;
}
