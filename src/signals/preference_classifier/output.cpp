/*
 * Reads a route choice out of free model text. The parser cuts out the JSON object, decodes it
 * strictly for the routes and leniently for the scores, and then matches the named route to the
 * configured ones in ever looser steps. An off-list winner is logged and becomes the nearest route
 * or "other", while an off-list runner-up is resolved without logging. Confidence comes either
 * from the model's own figure or, in margin mode, from the distance between the two scores.
 */
#include "signals/preference_classifier/output.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "signals/preference_classifier/log.hpp"
#include "utils/json/reader.hpp"
#include "utils/log.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

using utils::json::Reader;
using utils::json::ValueKind;

// Shortest normalized name, on either side, that may match by containment. Without it a short
// answer such as "ai" would match a route named "email".
constexpr std::size_t kMinContainment = 4;

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::Unsigned:
    case ValueKind::Signed:
      return "integer";
    case ValueKind::Float:
      return "floating point";
    case ValueKind::String:
      return "string";
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Object:
      return "map";
  }
  return "value";
}

std::optional<float> finite_float(double value) {
  const auto f = static_cast<float>(value);
  // A double too large for a float, such as 1e300, is unusable, and so are the "inf" and "nan"
  // that from_chars accepts.
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// A decimal number filling the whole text, as a float; "+" may lead.
std::optional<float> parse_decimal(std::string_view text) {
  // from_chars takes no leading plus, so it is removed here; a second sign, as in "+-1", is
  // refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text makes the number unusable: "0.8 high" gives no value.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small is zero; too large is infinite and so unusable.
    const bool tiny =
        text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    if (!tiny) return std::nullopt;
    return 0.0f;
  }
  if (ec != std::errc{}) return std::nullopt;
  return finite_float(value);
}

float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

// The object the model answers with. Scores are read leniently; unknown keys are skipped.
struct PreferenceResponse {
  std::string route;
  std::optional<std::string> second_route;
  LenientScore score;
  LenientScore second_score;
  LenientScore confidence;
};

std::expected<PreferenceResponse, std::string> decode_response(Reader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct PreferenceResponse", kind_name(*kind)));
  }
  if (auto ok = reader.begin_object(); !ok) return std::unexpected(ok.error());
  PreferenceResponse response;
  // The position in this list is the slot number tested below, so the order must change together
  // with those tests.
  constexpr std::array<std::string_view, 5> kFields{"route", "second_route", "score",
                                                    "second_score", "confidence"};
  std::array<bool, kFields.size()> seen{};
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const auto field = std::find(kFields.begin(), kFields.end(), **key);
    if (field == kFields.end()) {
      if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
      continue;
    }
    const auto slot = static_cast<std::size_t>(field - kFields.begin());
    // A repeated known key fails the whole answer, so neither value silently wins; repeated
    // unknown keys are skipped.
    if (seen[slot]) return std::unexpected(fmt::format("duplicate field `{}`", *field));
    seen[slot] = true;
    auto value_kind = reader.peek();
    if (!value_kind) return std::unexpected(value_kind.error());
    if (slot == 0 || slot == 1) {
      // A null runner-up reads like a missing one, whereas a null `route` falls through to the
      // type error.
      if (slot == 1 && *value_kind == ValueKind::Null) {
        if (auto ok = reader.read_null(); !ok) return std::unexpected(ok.error());
        continue;
      }
      if (*value_kind != ValueKind::String) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string for field `{}`",
                                           kind_name(*value_kind), *field));
      }
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      if (slot == 0) {
        response.route = std::move(*text);
      } else {
        response.second_route = std::move(*text);
      }
      continue;
    }
    // Scores are read as whole values of whatever type, so a strange one becomes an invalid score
    // and does not fail the answer.
    auto value = reader.read_value();
    if (!value) return std::unexpected(value.error());
    const LenientScore score = lenient_score(*value);
    if (slot == 2) response.score = score;
    if (slot == 3) response.second_score = score;
    if (slot == 4) response.confidence = score;
  }
  if (!seen[0]) return std::unexpected(std::string("missing field `route`"));
  return response;
}

// An unusable confidence counts like a missing one here and gives 1.0; margin_confidence_of gives
// 0 for it.
float plain_confidence(const PreferenceResponse& response) {
  if (response.confidence.state == LenientScore::State::Value) {
    return clamp01(response.confidence.value);
  }
  return 1.0f;
}

float margin_confidence_of(const PreferenceResponse& response) {
  using State = LenientScore::State;
  const auto& score = response.score;
  const auto& second = response.second_score;
  switch (score.state) {
    case State::Value:
      if (second.state == State::Value) {
        // Both scores are clamped before the subtraction: 0.75 and 0.25 give 0.5, and 1.5 and 0.25
        // give 0.75, not 1. A runner-up that scores higher than the winner gives 0.
        return clamp01(clamp01(score.value) - clamp01(second.value));
      }
      // Without a second score the first stands alone; a second score that is present but unusable
      // gives 0.
      if (second.state == State::Absent) return clamp01(score.value);
      return 0.0f;
    case State::Invalid:
      return 0.0f;
    case State::Absent:
      // With no score at all, the model's own confidence decides.
      break;
  }
  switch (response.confidence.state) {
    case State::Value:
      return clamp01(response.confidence.value);
    case State::Absent:
      return 1.0f;
    case State::Invalid:
      break;
  }
  return 0.0f;
}

// The route the answer names, logging the off-list cases.
std::string choose_route(const Routes& routes, const std::string& requested) {
  auto resolution = resolve_route(routes, requested);
  if (auto* exact = std::get_if<ExactRoute>(&resolution)) return std::move(exact->route);
  if (auto* nearest = std::get_if<NearestRoute>(&resolution)) {
    kLog.warn(
        "preference classifier returned an off-list route; matched to nearest configured route",
        {{"requested", nearest->requested}, {"resolved", nearest->resolved}});
    return std::move(nearest->resolved);
  }
  if (auto* ambiguous = std::get_if<AmbiguousRoute>(&resolution)) {
    kLog.warn(
        "preference classifier returned a route matching several configured routes; falling back "
        "to 'other'",
        {{"requested", ambiguous->requested},
         {"candidates", fmt::format("{}", fmt::join(ambiguous->candidates, ", "))}});
    return "other";
  }
  // The other alternatives have returned by now. std::get throws on a mismatch, so a new
  // alternative needs its own branch above.
  kLog.warn("preference classifier returned an unrecognized route; falling back to 'other'",
            {{"requested", std::get<UnrecognizedRoute>(resolution).requested}});
  return "other";
}

}  // namespace

// Null counts as absent, like a key that was left out. Numeric strings such as " 0.8 " are
// accepted, while booleans, arrays and objects are invalid.
LenientScore lenient_score(const nlohmann::json& value) {
  if (value.is_null()) return LenientScore::absent();
  if (value.is_number()) {
    auto f = finite_float(value.get<double>());
    return f ? LenientScore::of(*f) : LenientScore::invalid();
  }
  if (value.is_string()) {
    auto f = parse_decimal(utils::trim_white_space(value.get_ref<const std::string&>()));
    return f ? LenientScore::of(*f) : LenientScore::invalid();
  }
  return LenientScore::invalid();
}

// Keeps ASCII letters and digits, so "Billing_Support-2" becomes "billingsupport2". Text without
// any of these becomes empty, which resolve_route treats as unrecognized.
std::string normalize_route(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

RouteResolution resolve_route(const Routes& routes, std::string_view requested) {
  // Valid even when no route has this name, since the prompt offers "other" as well.
  if (requested == "other") return ExactRoute{std::string(requested)};
  for (const auto& route : routes) {
    if (route.name == requested) return ExactRoute{route.name};
  }
  const std::string normalized = normalize_route(requested);
  if (normalized.empty()) return UnrecognizedRoute{std::string(requested)};
  if (normalized == "other") return ExactRoute{"other"};
  // The first route in configuration order wins if several normalize to the same text.
  for (const auto& route : routes) {
    if (normalize_route(route.name) == normalized) {
      return NearestRoute{route.name, std::string(requested)};
    }
  }
  if (normalized.size() < kMinContainment) return UnrecognizedRoute{std::string(requested)};
  std::vector<std::string> candidates;
  for (const auto& route : routes) {
    const std::string name = normalize_route(route.name);
    if (name.size() < kMinContainment) continue;
    // Tested both ways. With routes "billing_support" and "billing_refunds", the answer "billing
    // support team" contains just the first and resolves to it, while "billing" lies within both
    // and is ambiguous.
    if (name.find(normalized) != std::string::npos || normalized.find(name) != std::string::npos) {
      candidates.push_back(route.name);
    }
  }
  if (candidates.size() == 1)
    return NearestRoute{std::move(candidates.front()), std::string(requested)};
  if (candidates.size() > 1) return AmbiguousRoute{std::string(requested), std::move(candidates)};
  return UnrecognizedRoute{std::string(requested)};
}

std::expected<PreferenceClassificationResult, SignalEvaluationError> parse_preference_output(
    const Routes& routes, bool margin_confidence, std::string_view text) {
  const std::string_view trimmed = utils::trim_white_space(text);
  // From the first opening to the last closing brace, which drops prose or a code fence around the
  // object.
  const std::size_t open = trimmed.find('{');
  const std::size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(SignalEvaluationError::inference("No valid JSON found in output"));
  }
  std::string slice(trimmed.substr(open, close - open + 1));
  // Lets an object written with single quotes, such as {'route': 'billing'}, be read as JSON.
  std::replace(slice.begin(), slice.end(), '\'', '"');

  Reader reader(slice);
  auto response = decode_response(reader);
  std::expected<void, std::string> finished;
  // Runs only after a successful decode and checks what follows the object, since the slice may
  // reach beyond its end to a later brace.
  if (response) finished = reader.finish();
  if (!response || !finished) {
    const std::string& message = response ? finished.error() : response.error();
    return std::unexpected(SignalEvaluationError::inference(
        fmt::format("Failed to parse JSON: {}{}", message, reader.position_suffix())));
  }
  if (response->route.empty()) {
    return std::unexpected(SignalEvaluationError::inference("Preference field is empty"));
  }

  PreferenceClassificationResult result;
  result.route = choose_route(routes, response->route);
  // Outside margin mode a runner-up is not reported, even if the model named one.
  if (!margin_confidence) {
    result.confidence = plain_confidence(*response);
    return result;
  }
  result.confidence = margin_confidence_of(*response);
  if (response->second_route) {
    const std::string_view second = utils::trim_white_space(*response->second_route);
    if (!second.empty()) {
      auto resolution = resolve_route(routes, second);
      // Stands for a runner-up that is ambiguous or unrecognized; unlike the winner, it does not
      // fall back to "other".
      std::string runner_up = "unresolved";
      if (auto* exact = std::get_if<ExactRoute>(&resolution)) runner_up = std::move(exact->route);
      if (auto* nearest = std::get_if<NearestRoute>(&resolution)) {
        runner_up = std::move(nearest->resolved);
      }
      // Compared after resolution, so "billing" and "Billing" naming the same route leave no
      // runner-up and no second score.
      if (runner_up != result.route) {
        result.second_route = std::move(runner_up);
        if (response->second_score.state == LenientScore::State::Value) {
          result.second_score = clamp01(response->second_score.value);
        }
      }
    }
  }
  return result;
}

}  // namespace plovrek::signals::preference_classifier
