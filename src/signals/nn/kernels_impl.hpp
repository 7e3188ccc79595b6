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

#include <cmath>
#include <cstddef>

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

constexpr KernelTable kTable{add_bias,  add,  layer_norm, gelu_erf,
                             gelu_tanh, relu, gelu_gate,  softmax_rows};

}  // namespace

const KernelTable& table() { return kTable; }

}  // namespace plovrek::signals::nn::kernels::PLOVREK_KERNEL_ISA

#undef Eigen
