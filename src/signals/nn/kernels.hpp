#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace plovrek::signals::nn::kernels {

// The instruction sets the element-wise kernels are built for. Each set's kernels live in a
// translation unit of their own, compiled with that set's -march flags.
enum class Isa { Baseline, Avx2, Avx512 };

std::string_view isa_name(Isa isa);

// The element-wise work of an encoder pass, one entry per kernel. Pointers are raw so that no
// standard-library template crosses from one instruction set's code into another's.
struct KernelTable {
  // y[r, c] += bias[c] for every row of y[rows, width].
  void (*add_bias)(float* y, std::size_t rows, std::size_t width, const float* bias);
  // x[i] += y[i].
  void (*add)(float* x, const float* y, std::size_t count);
  // Normalises every row of x[rows, width] in place, then scales by gain and shifts by bias
  // (no shift when bias is null).
  void (*layer_norm)(float* x, std::size_t rows, std::size_t width, const float* gain,
                     const float* bias, float eps);
  void (*gelu_erf)(float* x, std::size_t count);
  void (*gelu_tanh)(float* x, std::size_t count);
  void (*relu)(float* x, std::size_t count);
  // out[i] = GELU(a[i]) · g[i].
  void (*gelu_gate)(const float* a, const float* g, std::size_t count, float* out);
  // Softmax of every row of x[rows, width] + bias in place, row r's bias at
  // bias + r * bias_stride (stride 0: one bias row for all; bias null: none). Arguments far
  // below their row's maximum give exactly 0, never a subnormal.
  void (*softmax_rows)(float* x, std::size_t rows, std::size_t width, const float* bias,
                       std::size_t bias_stride);
};

// The kernels of the widest instruction set this processor runs, chosen on first use.
const KernelTable& active();
Isa active_isa();

// The kernels of `isa`, or null when they were not built or this processor lacks the set.
const KernelTable* for_isa(Isa isa);

// Every instruction set whose kernels this processor can run, baseline first.
std::span<const Isa> runnable_isas();

}  // namespace plovrek::signals::nn::kernels
