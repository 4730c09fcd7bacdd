// The echo canceller's vector loops for every x86-64 processor.
#define AEC_VARIANT AecSse2
#include "AecKernelsImpl.h"

const AEC_KERNELS* AecKernelsSse2() {
    return AecSse2::Table();
}
