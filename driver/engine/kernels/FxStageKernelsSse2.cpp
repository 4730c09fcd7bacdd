// The output stage's kernels for every x86-64 processor (SSE2): four
// positions or channels a vector, multiply and add rounded apart as in the
// plain loops.
#include "FxStageKernelsImpl.h"

const FX_STAGE_KERNELS* FxStageKernelsSse2() {
    static const FX_STAGE_KERNELS table = {Upsample2x<VectorSse2>,
                                           Upsample4x<VectorSse2>,
                                           Decimate6<VectorSse2>,
                                           Dither4,
                                           NULL,
                                           EqualizeGroup<VectorSse2>,
                                           NULL};
    return &table;
}
