// The kernels for baseline x86-64 (SSE2), and for any other processor the build targets.
#define PLOVREK_KERNEL_ISA baseline
#include "signals/nn/kernels_impl.hpp"
