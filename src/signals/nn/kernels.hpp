#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace plovrek::signals::nn::kernels {

// The instruction sets the element-wise kernels are built for. Each set's kernels live in a
// translation unit of their own, compiled with that set's -march flags.
enum class Isa { Baseline, Avx2, Avx512 };

std::string_view isa_name(Isa isa);

// One attention head: for every query row i, context[i] = softmax(scale · q[i] · kᵀ + bias[i]) · v
// over the head's `length` keys. q, k, v and context are [length, d] matrices whose rows lie
// their stride apart, so a head can be its columns of a wider row; row i's additive mask is at
// bias + i * bias_stride (stride 0: one row for all; null: none).
struct AttentionHead {
  const float* q;
  const float* k;
  const float* v;
  float* context;
  std::size_t q_stride, k_stride, v_stride, context_stride;
  std::size_t length, d;
  float scale;
  const float* bias;
  std::size_t bias_stride;
};

// Query rows the attention kernel scores at once; its scratch holds this many rows of scores.
inline constexpr std::size_t kAttentionRows = 8;

// The floats of scratch `attention` needs for a head of `length` keys and width `d`: the keys
// transposed and a block of score rows, each padded to a multiple of 16 keys.
constexpr std::size_t attention_scratch(std::size_t length, std::size_t d) {
  return (length + 15) / 16 * 16 * (d + kAttentionRows);
}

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
  // The attention of query rows [first, last) of `head`, with attention_scratch(head.length,
  // head.d) floats of `scratch` (64-byte aligned for full speed). Masked keys get exactly 0 of
  // every share, as in softmax_rows.
  void (*attention)(const AttentionHead& head, std::size_t first, std::size_t last, float* scratch);
};

// The kernels of the widest instruction set this processor runs, chosen on first use.
const KernelTable& active();
Isa active_isa();

// The kernels of `isa`, or null when they were not built or this processor lacks the set.
const KernelTable* for_isa(Isa isa);

// Every instruction set whose kernels this processor can run, baseline first.
std::span<const Isa> runnable_isas();

}  // namespace plovrek::signals::nn::kernels
