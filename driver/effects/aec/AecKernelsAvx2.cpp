// The echo canceller's vector loops for processors with AVX2 and FMA.
#define AEC_VARIANT AecAvx2
#include "AecKernelsImpl.h"

const AEC_KERNELS* AecKernelsAvx2() {
    return AecAvx2::Table();
}
