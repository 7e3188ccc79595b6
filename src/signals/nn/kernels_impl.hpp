// The element-wise kernels, compiled once per instruction set: a kernels_<isa>.cpp defines
// PLOVREK_KERNEL_ISA (the namespace of that set's code) and includes this file, and CMake gives
// it the set's -march flags. Eigen picks its packet width from those flags, so Eigen is renamed
// per set as well: its templates would otherwise be instantiated under one name in every set's
// translation unit, and the linker would keep any one of the copies, wider instructions
// included. Include nothing else that includes Eigen before this file.
#pragma once

#ifndef PLOVREK_KERNEL_ISA
#error "define PLOVREK_KERNEL_ISA before including kernels_impl.hpp"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#define PLOVREK_KERNEL_JOIN2(a, b) a##b
#define PLOVREK_KERNEL_JOIN(a, b) PLOVREK_KERNEL_JOIN2(a, b)
#define Eigen PLOVREK_KERNEL_JOIN(plovrek_eigen_, PLOVREK_KERNEL_ISA)

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include "signals/nn/kernels.hpp"

namespace plovrek::signals::nn::kernels::PLOVREK_KERNEL_ISA {

namespace {

using ConstArray = Eigen::Map<const Eigen::ArrayXf>;
using Array = Eigen::Map<Eigen::ArrayXf>;

// Softmax arguments are clamped this far below the row's maximum, and shares below
// kNegligible (arguments below about -69) become exactly 0: exp would otherwise return
// subnormals for masked keys (the lowest float), which the next matrix product handles on a
// slow path. Such a share is far below float rounding of the others.
constexpr float kSoftmaxFloor = -80.0f;
constexpr float kNegligible = 1e-30f;

// Element counts from which the team shares a kernel's rows or chunks.
constexpr std::size_t kParallelNorm = std::size_t{1} << 17;
constexpr std::size_t kParallelActivation = 65536;
constexpr std::ptrdiff_t kChunk = 16384;

Eigen::Index size(std::size_t n) { return static_cast<Eigen::Index>(n); }

template <class Values>
auto gelu_erf_of(const Values& x) {
  return 0.5f * x * (1.0f + (x * static_cast<float>(M_SQRT1_2)).erf());
}

void add_bias(float* y, std::size_t rows, std::size_t width, const float* bias) {
  const ConstArray b(bias, size(width));
  for (std::size_t r = 0; r < rows; ++r) Array(y + r * width, size(width)) += b;
}

void add(float* x, const float* y, std::size_t count) {
  Array(x, size(count)) += ConstArray(y, size(count));
}

void layer_norm(float* x, std::size_t rows, std::size_t width, const float* gain, const float* bias,
                float eps) {
  const ConstArray g(gain, size(width));
#pragma omp parallel for if (rows * width >= kParallelNorm)
  for (std::size_t r = 0; r < rows; ++r) {
    Array row(x + r * width, size(width));
    const float mean = row.mean();
    row -= mean;
    const float variance = row.square().mean();
    row = row * (1.0f / std::sqrt(variance + eps)) * g;
    if (bias != nullptr) row += ConstArray(bias, size(width));
  }
}

void gelu_erf(float* x, std::size_t count) {
  const auto n = static_cast<std::ptrdiff_t>(count);
  const std::ptrdiff_t chunks = (n + kChunk - 1) / kChunk;
#pragma omp parallel for if (count >= kParallelActivation)
  for (std::ptrdiff_t c = 0; c < chunks; ++c) {
    const std::ptrdiff_t length = n - c * kChunk < kChunk ? n - c * kChunk : kChunk;
    Array values(x + c * kChunk, length);
    values = gelu_erf_of(values);
  }
}

void gelu_tanh(float* x, std::size_t count) {
  constexpr float kScale = 0.7978845608028654f;  // sqrt(2 / pi)
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for if (count >= kParallelActivation)
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const float v = x[i];
    x[i] = 0.5f * v * (1.0f + std::tanh(kScale * (v + 0.044715f * v * v * v)));
  }
}

void relu(float* x, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) x[i] = x[i] < 0.0f ? 0.0f : x[i];
}

void gelu_gate(const float* a, const float* g, std::size_t count, float* out) {
  Array(out, size(count)) = gelu_erf_of(ConstArray(a, size(count))) * ConstArray(g, size(count));
}

void softmax_rows(float* x, std::size_t rows, std::size_t width, const float* bias,
                  std::size_t bias_stride) {
  for (std::size_t r = 0; r < rows; ++r) {
    Array row(x + r * width, size(width));
    if (bias != nullptr) row += ConstArray(bias + r * bias_stride, size(width));
    row = (row - row.maxCoeff()).max(kSoftmaxFloor).exp();
    row = (row < kNegligible).select(0.0f, row);
    row /= row.sum();
  }
}

// The attention's products, on vectors as wide as the set's registers (GCC's vector extension,
// so one source serves every set). A tile keeps rows × vectors accumulators in registers: 16 of
// the 32 AVX-512 registers, 8 of the 16 AVX2 or SSE2 ones.
#if defined(__AVX512F__)
constexpr std::size_t kLanes = 16;
constexpr int kTileVectors = 4;
#elif defined(__AVX2__)
constexpr std::size_t kLanes = 8;
constexpr int kTileVectors = 2;
#else
constexpr std::size_t kLanes = 4;
constexpr int kTileVectors = 2;
#endif
constexpr int kTileAccumulators = 4 * kTileVectors;
constexpr std::size_t kKeyPadding = 16;  // as attention_scratch pads
static_assert(kKeyPadding % kLanes == 0);

using Vector = float __attribute__((vector_size(kLanes * sizeof(float))));

Vector load(const float* p) {
  Vector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(float* p, Vector v) { std::memcpy(p, &v, sizeof v); }

// scores[r, c] = scale · Σ q[r, i] · kt[i, c] for R query rows and V vectors of keys; kt is the
// keys transposed, `padded` floats a row, as is scores.
template <int R, int V>
void score_tile(const float* q, std::size_t q_stride, const float* kt, std::size_t padded,
                std::size_t d, float scale, float* scores) {
  Vector acc[R][V] = {};
  for (std::size_t i = 0; i < d; ++i) {
    Vector keys[V];
    for (int v = 0; v < V; ++v) keys[v] = load(kt + i * padded + v * kLanes);
    for (int r = 0; r < R; ++r) {
      const float query = q[r * q_stride + i];
      for (int v = 0; v < V; ++v) acc[r][v] += query * keys[v];
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) store(scores + r * padded + v * kLanes, acc[r][v] * scale);
  }
}

// The scores of R query rows against every padded key.
template <int R>
void score_rows(const float* q, std::size_t q_stride, const float* kt, std::size_t padded,
                std::size_t d, float scale, float* scores) {
  constexpr std::size_t kStep = kTileVectors * kLanes;
  std::size_t c = 0;
  for (; c + kStep <= padded; c += kStep) {
    score_tile<R, kTileVectors>(q, q_stride, kt + c, padded, d, scale, scores + c);
  }
  switch ((padded - c) / kLanes) {
    case 1:
      score_tile<R, 1>(q, q_stride, kt + c, padded, d, scale, scores + c);
      break;
    case 2:
      if constexpr (kTileVectors > 2) {
        score_tile<R, 2>(q, q_stride, kt + c, padded, d, scale, scores + c);
      }
      break;
    case 3:
      if constexpr (kTileVectors > 3) {
        score_tile<R, 3>(q, q_stride, kt + c, padded, d, scale, scores + c);
      }
      break;
    default:
      break;
  }
}

// context[r, c] = Σ p[r, j] · v[j, c] for R rows of shares and V vectors of columns.
template <int R, int V>
void context_tile(const float* p, std::size_t padded, const float* v, std::size_t v_stride,
                  std::size_t length, float* context, std::size_t context_stride) {
  Vector acc[R][V] = {};
  for (std::size_t j = 0; j < length; ++j) {
    Vector values[V];
    for (int c = 0; c < V; ++c) values[c] = load(v + j * v_stride + c * kLanes);
    for (int r = 0; r < R; ++r) {
      const float share = p[r * padded + j];
      for (int c = 0; c < V; ++c) acc[r][c] += share * values[c];
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < V; ++c) store(context + r * context_stride + c * kLanes, acc[r][c]);
  }
}

// The context of `rows` (at most R) rows of shares over V vectors of columns, in tiles of as
// many rows as the accumulators allow.
template <int V, int R = kTileAccumulators / V>
void context_rows(std::size_t rows, const float* p, std::size_t padded, const float* v,
                  std::size_t v_stride, std::size_t length, float* context,
                  std::size_t context_stride) {
  constexpr auto kRows = static_cast<std::size_t>(R);
  for (; rows >= kRows; rows -= kRows) {
    context_tile<R, V>(p, padded, v, v_stride, length, context, context_stride);
    p += kRows * padded;
    context += kRows * context_stride;
  }
  if constexpr (R > 1) {
    if (rows > 0) {
      context_rows<V, R - 1>(rows, p, padded, v, v_stride, length, context, context_stride);
    }
  }
}

void attention(const AttentionHead& head, std::size_t first, std::size_t last, float* scratch) {
  const std::size_t length = head.length, d = head.d;
  const std::size_t padded = (length + kKeyPadding - 1) / kKeyPadding * kKeyPadding;
  float* kt = scratch;              // [d, padded]: the keys transposed, zero past `length`
  float* scores = kt + d * padded;  // [kAttentionRows, padded]
  // In blocks of 16 keys, so each row of kt is written a whole block at a time while the
  // block's keys stay in the first-level cache.
  for (std::size_t block = 0; block < padded; block += kKeyPadding) {
    const std::size_t keys = std::min(kKeyPadding, length - std::min(length, block));
    const float* k = head.k + block * head.k_stride;
    for (std::size_t i = 0; i < d; ++i) {
      float* column = kt + i * padded + block;
      for (std::size_t j = 0; j < keys; ++j) column[j] = k[j * head.k_stride + i];
      for (std::size_t j = keys; j < kKeyPadding; ++j) column[j] = 0.0f;
    }
  }
  const std::size_t full_columns = d / kLanes * kLanes;
  for (std::size_t block = first; block < last; block += kAttentionRows) {
    const std::size_t rows = std::min(kAttentionRows, last - block);
    const float* q = head.q + block * head.q_stride;
    for (std::size_t r = 0; r < rows; r += 4) {
      const float* tile_q = q + r * head.q_stride;
      float* tile_scores = scores + r * padded;
      switch (std::min<std::size_t>(4, rows - r)) {
        case 4:
          score_rows<4>(tile_q, head.q_stride, kt, padded, d, head.scale, tile_scores);
          break;
        case 3:
          score_rows<3>(tile_q, head.q_stride, kt, padded, d, head.scale, tile_scores);
          break;
        case 2:
          score_rows<2>(tile_q, head.q_stride, kt, padded, d, head.scale, tile_scores);
          break;
        default:
          score_rows<1>(tile_q, head.q_stride, kt, padded, d, head.scale, tile_scores);
          break;
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const float* bias =
          head.bias == nullptr ? nullptr : head.bias + (block + r) * head.bias_stride;
      softmax_rows(scores + r * padded, 1, length, bias, 0);
    }
    float* context = head.context + block * head.context_stride;
    std::size_t c = 0;
    for (; c + kTileVectors * kLanes <= full_columns; c += kTileVectors * kLanes) {
      context_rows<kTileVectors>(rows, scores, padded, head.v + c, head.v_stride, length,
                                 context + c, head.context_stride);
    }
    switch ((full_columns - c) / kLanes) {
      case 1:
        context_rows<1>(rows, scores, padded, head.v + c, head.v_stride, length, context + c,
                        head.context_stride);
        break;
      case 2:
        if constexpr (kTileVectors > 2) {
          context_rows<2>(rows, scores, padded, head.v + c, head.v_stride, length, context + c,
                          head.context_stride);
        }
        break;
      case 3:
        if constexpr (kTileVectors > 3) {
          context_rows<3>(rows, scores, padded, head.v + c, head.v_stride, length, context + c,
                          head.context_stride);
        }
        break;
      default:
        break;
    }
    c = full_columns;
    // Columns past the last full vector.
    for (std::size_t r = 0; r < rows; ++r) {
      const float* p = scores + r * padded;
      for (std::size_t column = c; column < d; ++column) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < length; ++j) sum += p[j] * head.v[j * head.v_stride + column];
        context[r * head.context_stride + column] = sum;
      }
    }
  }
}

constexpr KernelTable kTable{add_bias, add,       layer_norm,   gelu_erf, gelu_tanh,
                             relu,     gelu_gate, softmax_rows, attention};

}  // namespace

const KernelTable& table() { return kTable; }

}  // namespace plovrek::signals::nn::kernels::PLOVREK_KERNEL_ISA

#undef Eigen
