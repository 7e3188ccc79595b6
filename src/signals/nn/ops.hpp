#pragma once

#include <cstddef>
#include <span>

#include "signals/nn/bert_config.hpp"

namespace plovrek::signals::nn::ops {

// The encoders' numeric kernels. All but linear's matrix product (OpenBLAS) run the widest
// instruction set the processor has (kernels.hpp), the attention's products among them.

// y[rows, out] = x[rows, in] · Wᵀ + b, with W stored [out, in] as PyTorch saves it; an empty
// bias adds nothing. Rows of y lie y_stride floats apart (0: out).
void linear(const float* x, std::size_t rows, std::size_t in, std::span<const float> weight,
            std::span<const float> bias, std::size_t out, float* y, std::size_t y_stride = 0);

// Normalises every row of x[rows, width] in place, then scales and shifts it (no shift for an
// empty bias).
void layer_norm(float* x, std::size_t rows, std::size_t width, std::span<const float> gain,
                std::span<const float> bias, float eps);

// GELU with erf is Eigen's vectorised rational erf (within 1e-6 of the exact form), the same
// in the scalar and the array forms.
float gelu_erf(float x);
float gelu_tanh(float x);
void activate(Activation activation, float* x, std::size_t count);

// out[i] = GELU(a[i]) · g[i]: the gated MLP's activation.
void gelu_gate(const float* a, const float* g, std::size_t count, float* out);

// x[i] += y[i]: a residual connection.
void add(float* x, const float* y, std::size_t count);

// Softmax of every row of x[rows, width] in place. Arguments far below their row's maximum
// (masked keys among them) give exactly 0, never a subnormal.
void softmax_rows(float* x, std::size_t rows, std::size_t width);

// The same over x + bias, row r's bias at bias + r * bias_stride (0: one row for all): the
// attention scores with their additive mask.
void softmax_rows(float* x, std::size_t rows, std::size_t width, const float* bias,
                  std::size_t bias_stride);

// The attention of `heads` heads of width d over `sequences` sequences of `length` rows each.
// Head h of a sequence reads its d columns at h · d of q, k and v, whose rows lie `stride`
// floats apart, and writes them into context [sequences · length, heads · d]. Query row i of
// sequence b adds the key mask at bias + b · bias_sequence_stride + i · bias_row_stride (null:
// none). With a `window`, query row i scores only the keys within `window` rows of it (0: every
// key): the mask must give the keys past the window no weight, so that the result is the same
// for every row with a key left in its window.
// The team shares the (sequence, head, block of queries) pieces.
struct Attention {
  const float* q;
  const float* k;
  const float* v;
  std::size_t stride;
  std::size_t sequences, length, heads, d;
  const float* bias;
  std::size_t bias_sequence_stride, bias_row_stride;
  std::size_t window;
};
void attention(const Attention& a, float* context);

}  // namespace plovrek::signals::nn::ops
