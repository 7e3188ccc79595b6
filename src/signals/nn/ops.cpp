#include "src/signals/nn/ops.hpp"

#include <cblas.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

namespace plovrek::signals::nn::ops {

namespace {
using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
}

void linear(const float* x, std::size_t rows, std::size_t in, std::span<const float> weight,
            std::span<const float> bias, std::size_t out, float* y) {
  if (rows == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(out), static_cast<int>(in), 1.0f, x, static_cast<int>(in),
              weight.data(), static_cast<int>(in), 0.0f, y, static_cast<int>(out));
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

float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x * static_cast<float>(M_SQRT1_2))); }

float gelu_tanh(float x) {
  constexpr float kScale = 0.7978845608028654f;  // sqrt(2 / pi)
  return 0.5f * x * (1.0f + std::tanh(kScale * (x + 0.044715f * x * x * x)));
}

void activate(Activation activation, float* x, std::size_t count) {
  const auto n = static_cast<std::ptrdiff_t>(count);
  switch (activation) {
    case Activation::GeluErf:
#pragma omp parallel for if (count >= 65536)
      for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = gelu_erf(x[i]);
      break;
    case Activation::GeluTanh:
#pragma omp parallel for if (count >= 65536)
      for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = gelu_tanh(x[i]);
      break;
    case Activation::Relu:
      for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
      break;
  }
}

void softmax_rows(float* x, std::size_t rows, std::size_t width) {
  for (std::size_t r = 0; r < rows; ++r) {
    Eigen::Map<Eigen::ArrayXf> row(x + r * width, static_cast<Eigen::Index>(width));
    row = (row - row.maxCoeff()).exp();
    row /= row.sum();
  }
}

}  // namespace plovrek::signals::nn::ops
