#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "signals/models.hpp"

namespace plovrek::signals {

template <class T>
using ClassifierResult = std::expected<T, SignalEvaluationError>;

// Everything one pass computes, for tools and tests.
struct ClassifierOutput {
  std::vector<std::uint32_t> ids;
  std::vector<float> logits;
  std::vector<float> probabilities;
  std::int32_t class_index = 0;
  float confidence = 0.0f;
};

}  // namespace plovrek::signals
