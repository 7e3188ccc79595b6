#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::signals::preference_classifier {

// A fallback taken during one classification to get an answer at all.
enum class ClassificationDegradation : std::uint8_t {
  ResponseFormatDropped,
  TemperatureDropped,
  EmptyChoicesRetried,
};

// "response_format_dropped", "temperature_dropped", "empty_choices_retried": the metric label and
// the log text.
std::string_view degradation_label(ClassificationDegradation degradation);

// The labels joined by "," (no space).
std::string render_degradations(const std::vector<ClassificationDegradation>& degradations);

// Token counts the upstream answer reported.
struct PreferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;

  bool operator==(const PreferenceUsage&) const = default;
};

// The outcome of one successful classification.
struct PreferenceClassificationResult {
  std::string route;  // a configured route name or "other"
  std::vector<ClassificationDegradation> degradations;
  std::optional<std::string> second_route;  // scored mode only; may be "unresolved"
  std::optional<float> second_score;
  std::optional<PreferenceUsage> usage;
  float confidence = 1.0f;  // 0 to 1
  std::uint32_t attempts = 1;
};

}  // namespace plovrek::signals::preference_classifier
