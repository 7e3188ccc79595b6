// The kernels for x86-64-v4 (AVX-512 F, BW, CD, DQ, VL); built with -march=x86-64-v4, on x86-64
// only.
#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns about the deliberately undefined registers of its own AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#define PLOVREK_KERNEL_ISA avx512
#include "signals/nn/kernels_impl.hpp"
#endif
