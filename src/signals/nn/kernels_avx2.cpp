// The kernels for x86-64-v3 (AVX2, FMA); built with -march=x86-64-v3, on x86-64 only.
#if defined(__x86_64__)
#define PLOVREK_KERNEL_ISA avx2
#include "signals/nn/kernels_impl.hpp"
#endif
