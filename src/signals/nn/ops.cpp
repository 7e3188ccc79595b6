#include "signals/nn/ops.hpp"

#include <cblas.h>
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/SpecialFunctions>

namespace plovrek::signals::nn::ops {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Output columns per thread of a split product: a multiple of OpenBLAS's widest kernel.
constexpr std::size_t kColumnBlock = 64;
// Below this many multiply-adds a product stays on the calling thread.
constexpr std::size_t kParallelProduct = std::size_t{1} << 21;

// Softmax arguments are clamped this far below the row's maximum, and shares below
// kNegligible (arguments below about -69) become exactly 0: exp would otherwise return
// subnormals for masked keys (the lowest float), which the next matrix product handles on a
// slow path. Such a share is far below float rounding of the others.
constexpr float kSoftmaxFloor = -80.0f;
constexpr float kNegligible = 1e-30f;

void gemm_transposed(const float* x, std::size_t rows, std::size_t in, const float* weight,
                     std::size_t out, std::size_t ldy, float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(out), static_cast<int>(in), 1.0f, x, static_cast<int>(in), weight,
              static_cast<int>(in), 0.0f, y, static_cast<int>(ldy));
}

template <class Array>
auto gelu_erf_array(const Array& x) {
  return 0.5f * x * (1.0f + (x * static_cast<float>(M_SQRT1_2)).erf());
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
  if (bias.empty()) return;
  Eigen::Map<RowMatrix> result(y, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(out));
  const Eigen::Map<const Eigen::RowVectorXf> b(bias.data(), static_cast<Eigen::Index>(out));
  result.rowwise() += b;
}

void layer_norm(float* x, std::size_t rows, std::size_t width, std::span<const float> gain,
                std::span<const float> bias, float eps) {
  const Eigen::Map<const Eigen::ArrayXf> g(gain.data(), static_cast<Eigen::Index>(width));
#pragma omp parallel for if (rows * width >= (1u << 17))
  for (std::size_t r = 0; r < rows; ++r) {
    Eigen::Map<Eigen::ArrayXf> row(x + r * width, static_cast<Eigen::Index>(width));
    const float mean = row.mean();
    row -= mean;
    const float variance = row.square().mean();
    row = row * (1.0f / std::sqrt(variance + eps)) * g;
    if (!bias.empty()) {
      row += Eigen::Map<const Eigen::ArrayXf>(bias.data(), static_cast<Eigen::Index>(width));
    }
  }
}

float gelu_erf(float x) {
  Eigen::Array<float, 1, 1> a;
  a(0) = x;
  return gelu_erf_array(a)(0);
}

float gelu_tanh(float x) {
  constexpr float kScale = 0.7978845608028654f;  // sqrt(2 / pi)
  return 0.5f * x * (1.0f + std::tanh(kScale * (x + 0.044715f * x * x * x)));
}

void activate(Activation activation, float* x, std::size_t count) {
  const auto n = static_cast<std::ptrdiff_t>(count);
  switch (activation) {
    case Activation::GeluErf: {
      constexpr std::ptrdiff_t kChunk = 16384;
      const std::ptrdiff_t chunks = (n + kChunk - 1) / kChunk;
#pragma omp parallel for if (count >= 65536)
      for (std::ptrdiff_t c = 0; c < chunks; ++c) {
        Eigen::Map<Eigen::ArrayXf> values(x + c * kChunk, std::min(kChunk, n - c * kChunk));
        values = gelu_erf_array(values);
      }
      break;
    }
    case Activation::GeluTanh:
#pragma omp parallel for if (count >= 65536)
      for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = gelu_tanh(x[i]);
      break;
    case Activation::Relu:
      for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
      break;
  }
}

void gelu_gate(const float* a, const float* g, std::size_t count, float* out) {
  const auto n = static_cast<Eigen::Index>(count);
  const Eigen::Map<const Eigen::ArrayXf> values(a, n), gates(g, n);
  Eigen::Map<Eigen::ArrayXf>(out, n) = gelu_erf_array(values) * gates;
}

void softmax_rows(float* x, std::size_t rows, std::size_t width) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* values = x + r * width;
    Eigen::Map<Eigen::ArrayXf> row(values, static_cast<Eigen::Index>(width));
    row = (row - row.maxCoeff()).max(kSoftmaxFloor).exp();
    for (std::size_t j = 0; j < width; ++j) values[j] = values[j] < kNegligible ? 0.0f : values[j];
    row /= row.sum();
  }
}

}  // namespace plovrek::signals::nn::ops
