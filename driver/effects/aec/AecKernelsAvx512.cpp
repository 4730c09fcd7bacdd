// The echo canceller's vector loops for processors with AVX-512F: sixteen
// floats a vector.
#define AEC_VARIANT AecAvx512
#define AEC_LANES   16
#include "AecKernelsImpl.h"

const AEC_KERNELS* AecKernelsAvx512() {
    return AecAvx512::Table();
}
