#include "signals/nn/ops.hpp"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "signals/nn/kernels.hpp"

namespace plovrek::signals::nn::ops {

namespace {

// Output columns per thread of a split product: a multiple of OpenBLAS's widest kernel.
constexpr std::size_t kColumnBlock = 64;
// Below this many multiply-adds a product stays on the calling thread.
constexpr std::size_t kParallelProduct = std::size_t{1} << 21;

void gemm_transposed(const float* x, std::size_t rows, std::size_t in, const float* weight,
                     std::size_t out, std::size_t ldy, float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(out), static_cast<int>(in), 1.0f, x, static_cast<int>(in), weight,
              static_cast<int>(in), 0.0f, y, static_cast<int>(ldy));
}

}  // namespace

void linear(const float* x, std::size_t rows, std::size_t in, std::span<const float> weight,
            std::span<const float> bias, std::size_t out, float* y, std::size_t y_stride) {
  if (rows == 0) return;
  const std::size_t ldy = y_stride == 0 ? out : y_stride;
  // The team splits the output columns itself, each thread one single-threaded product on its
  // slice of the weights. OpenBLAS's own threading would run one threaded call at a time
  // process-wide, so concurrent inference jobs would queue for it.
  const std::size_t blocks = (out + kColumnBlock - 1) / kColumnBlock;
  const int team = omp_in_parallel() ? 1 : omp_get_max_threads();
  if (team <= 1 || blocks < 2 || rows * in * out < kParallelProduct) {
    gemm_transposed(x, rows, in, weight.data(), out, ldy, y);
  } else {
#pragma omp parallel
    {
      const auto threads = static_cast<std::size_t>(omp_get_num_threads());
      const auto t = static_cast<std::size_t>(omp_get_thread_num());
      const std::size_t first = blocks * t / threads * kColumnBlock;
      const std::size_t last = std::min(out, blocks * (t + 1) / threads * kColumnBlock);
      if (first < last) {
        gemm_transposed(x, rows, in, weight.data() + first * in, last - first, ldy, y + first);
      }
    }
  }
  if (bias.empty()) return;
  if (ldy == out) {
    kernels::active().add_bias(y, rows, out, bias.data());
  } else {
    for (std::size_t r = 0; r < rows; ++r)
      kernels::active().add_bias(y + r * ldy, 1, out, bias.data());
  }
}

void layer_norm(float* x, std::size_t rows, std::size_t width, std::span<const float> gain,
                std::span<const float> bias, float eps) {
  kernels::active().layer_norm(x, rows, width, gain.data(), bias.empty() ? nullptr : bias.data(),
                               eps);
}

float gelu_erf(float x) {
  kernels::active().gelu_erf(&x, 1);
  return x;
}

float gelu_tanh(float x) {
  kernels::active().gelu_tanh(&x, 1);
  return x;
}

void activate(Activation activation, float* x, std::size_t count) {
  const kernels::KernelTable& k = kernels::active();
  switch (activation) {
    case Activation::GeluErf:
      k.gelu_erf(x, count);
      break;
    case Activation::GeluTanh:
      k.gelu_tanh(x, count);
      break;
    case Activation::Relu:
      k.relu(x, count);
      break;
  }
}

void gelu_gate(const float* a, const float* g, std::size_t count, float* out) {
  kernels::active().gelu_gate(a, g, count, out);
}

void add(float* x, const float* y, std::size_t count) { kernels::active().add(x, y, count); }

void softmax_rows(float* x, std::size_t rows, std::size_t width) {
  kernels::active().softmax_rows(x, rows, width, nullptr, 0);
}

void softmax_rows(float* x, std::size_t rows, std::size_t width, const float* bias,
                  std::size_t bias_stride) {
  kernels::active().softmax_rows(x, rows, width, bias, bias_stride);
}

void attention(const Attention& a, float* context) {
  const std::size_t heads = a.sequences * a.heads;
  if (heads == 0 || a.length == 0) return;
  const std::size_t h = a.heads * a.d;
  const float scale = 1.0f / std::sqrt(static_cast<float>(a.d));
  const std::size_t blocks = (a.length + kernels::kAttentionRows - 1) / kernels::kAttentionRows;
  // Small inputs stay on the calling thread: waking a team costs more than it saves. A team
  // splits every head's queries into enough pieces that each thread gets about eight.
  const bool parallel = heads * a.length * a.length * a.d >= (std::size_t{1} << 18);
  const auto team = static_cast<std::size_t>(
      parallel && !omp_in_parallel() ? std::max(1, omp_get_max_threads()) : 1);
  const std::size_t splits = std::min(blocks, (8 * team + heads - 1) / heads);
  std::size_t piece_rows = (blocks + splits - 1) / splits * kernels::kAttentionRows;
  // A banded attention takes pieces of its window's height whatever the team, so that each
  // piece's keys are a band of at most three windows and a query's keys, and with them its
  // result, do not depend on the team.
  if (a.window > 0) {
    piece_rows = (a.window + kernels::kAttentionRows - 1) / kernels::kAttentionRows *
                 kernels::kAttentionRows;
  }
  const std::size_t pieces_per_head = (a.length + piece_rows - 1) / piece_rows;
  const auto pieces = static_cast<std::ptrdiff_t>(heads * pieces_per_head);
  const kernels::KernelTable& k = kernels::active();
#pragma omp parallel if (team > 1)
  {
    // The thread's scratch, kept between calls and aligned for whole-vector loads.
    constexpr std::size_t kAlign = 64 / sizeof(float);
    thread_local std::vector<float> buffer;
    const std::size_t floats = kernels::attention_scratch(a.length, a.d) + kAlign;
    if (buffer.size() < floats) buffer.resize(floats);
    void* aligned = buffer.data();
    std::size_t space = buffer.size() * sizeof(float);
    auto* scratch =
        static_cast<float*>(std::align(64, (floats - kAlign) * sizeof(float), aligned, space));
#pragma omp for schedule(static)
    for (std::ptrdiff_t p = 0; p < pieces; ++p) {
      const std::size_t pair = static_cast<std::size_t>(p) / pieces_per_head;
      const std::size_t piece = static_cast<std::size_t>(p) % pieces_per_head;
      const std::size_t b = pair / a.heads;
      const std::size_t head = pair % a.heads;
      const std::size_t offset = b * a.length * a.stride + head * a.d;
      const std::size_t first = piece * piece_rows;
      const std::size_t last = std::min(a.length, first + piece_rows);
      // The keys the piece's queries may attend: all, or the band of the window around them.
      std::size_t keys_from = 0, keys_to = a.length;
      if (a.window > 0) {
        keys_from = first > a.window ? first - a.window : 0;
        keys_to = std::min(a.length, last + a.window);
      }
      const kernels::AttentionHead one{
          a.q + offset + first * a.stride,
          a.k + offset + keys_from * a.stride,
          a.v + offset + keys_from * a.stride,
          context + (b * a.length + first) * h + head * a.d,
          a.stride,
          a.stride,
          a.stride,
          h,
          keys_to - keys_from,
          a.d,
          scale,
          a.bias == nullptr
              ? nullptr
              : a.bias + b * a.bias_sequence_stride + first * a.bias_row_stride + keys_from,
          a.bias_row_stride};
      k.attention(one, 0, last - first, scratch);
    }
  }
}

}  // namespace plovrek::signals::nn::ops
