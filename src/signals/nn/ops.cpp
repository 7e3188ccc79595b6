#include "signals/nn/ops.hpp"

#include <cblas.h>
#include <omp.h>

#include <algorithm>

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
            std::span<const float> bias, std::size_t out, float* y) {
  if (rows == 0) return;
  // The team splits the output columns itself, each thread one single-threaded product on its
  // slice of the weights. OpenBLAS's own threading would run one threaded call at a time
  // process-wide, so concurrent inference jobs would queue for it.
  const std::size_t blocks = (out + kColumnBlock - 1) / kColumnBlock;
  const int team = omp_in_parallel() ? 1 : omp_get_max_threads();
  if (team <= 1 || blocks < 2 || rows * in * out < kParallelProduct) {
    gemm_transposed(x, rows, in, weight.data(), out, out, y);
  } else {
#pragma omp parallel
    {
      const auto threads = static_cast<std::size_t>(omp_get_num_threads());
      const auto t = static_cast<std::size_t>(omp_get_thread_num());
      const std::size_t first = blocks * t / threads * kColumnBlock;
      const std::size_t last = std::min(out, blocks * (t + 1) / threads * kColumnBlock);
      if (first < last) {
        gemm_transposed(x, rows, in, weight.data() + first * in, last - first, out, y + first);
      }
    }
  }
  if (!bias.empty()) kernels::active().add_bias(y, rows, out, bias.data());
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

}  // namespace plovrek::signals::nn::ops
