#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/schema/signals.hpp"
#include "signals/models.hpp"
#include "signals/preference_classifier/result.hpp"

// Reading the preference model's text answer: the JSON object inside it, lenient scores, the
// requested route mapped onto a configured one, confidence and runner-up.
namespace plovrek::signals::preference_classifier {

using Routes = std::vector<config::schema::PreferenceSignal>;

// A score as the model wrote it: missing or null, unusable, or a finite float.
struct LenientScore {
  enum class State : std::uint8_t { Absent, Invalid, Value };
  State state = State::Absent;
  float value = 0.0f;

  static LenientScore absent() { return {}; }
  static LenientScore invalid() { return {State::Invalid, 0.0f}; }
  static LenientScore of(float v) { return {State::Value, v}; }
  bool operator==(const LenientScore&) const = default;
};

// A JSON number, or a string holding a decimal number (white space around it ignored), whose
// 32-bit float value is finite; null is absent; anything else is invalid.
LenientScore lenient_score(const nlohmann::json& value);

// The ASCII letters and digits of the text, letters lower-cased; everything else dropped.
std::string normalize_route(std::string_view text);

struct ExactRoute {
  std::string route;
};
struct NearestRoute {
  std::string resolved;
  std::string requested;
};
struct AmbiguousRoute {
  std::string requested;
  std::vector<std::string> candidates;
};
struct UnrecognizedRoute {
  std::string requested;
};
using RouteResolution = std::variant<ExactRoute, NearestRoute, AmbiguousRoute, UnrecognizedRoute>;

// Maps the model's route text onto a configured route: exactly, after normalisation, or by
// unique containment between normalised texts of at least 4 bytes. Logs nothing.
RouteResolution resolve_route(const Routes& routes, std::string_view requested);

// The classification in the model's text: route (a configured name or "other"), confidence and,
// with `margin_confidence`, the runner-up. Unmatched routes become "other" with a warning.
std::expected<PreferenceClassificationResult, SignalEvaluationError> parse_preference_output(
    const Routes& routes, bool margin_confidence, std::string_view text);

}  // namespace plovrek::signals::preference_classifier
