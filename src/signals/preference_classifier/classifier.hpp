#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/caller/model_caller.hpp"
#include "models/registry/registry.hpp"
#include "signals/models.hpp"
#include "signals/preference_classifier/degraded_mode.hpp"
#include "signals/preference_classifier/output.hpp"
#include "signals/preference_classifier/result.hpp"

namespace plovrek::signals::preference_classifier {

using ClassifyOutcome = std::expected<PreferenceClassificationResult, SignalEvaluationError>;

// Asks an upstream chat model which configured route fits a conversation. One per
// configuration, shared by every preference evaluator; safe to use from many tasks at once. Its
// only mutable state are the two degraded modes, shared by all its copies.
class PreferenceClassifier {
 public:
  // Plain prompts, fresh degraded modes, derived budget, no margin confidence, no schema. The
  // server passes the HTTP caller of its chain, so that classifications are neither cached nor
  // trimmed and share the road's per-worker connection pools.
  static PreferenceClassifier new_with_model_caller(
      std::shared_ptr<const models::ModelRegistry> model_registry, std::string model, Routes routes,
      std::shared_ptr<models::ModelCaller> model_caller, bool prefer_max_completion_tokens);

  // Scored mode: scored prompts and schema, runner-up, confidence from the score margin. False
  // leaves the prompts as they are.
  PreferenceClassifier with_margin_confidence(bool enabled) &&;

  // Set by the registration before the classifier is shared.
  std::optional<std::uint64_t> classification_budget_ms;
  bool structured_outputs = false;

  // One classification under the time budget. Dropping the budget race cancels the attempt in
  // flight, which ends its upstream transfer.
  boost::asio::awaitable<ClassifyOutcome> classify(std::string conversation) const;

  // The attempt loop; `attempts` counts the attempts started.
  boost::asio::awaitable<ClassifyOutcome> classify_attempts(
      std::string conversation, std::shared_ptr<std::atomic<std::uint32_t>> attempts) const;

  // The configured budget, else twice the largest endpoint time-out of the model (the
  // registry's default time-out when the model is unknown), saturating.
  std::uint64_t budget_ms() const;

  // Compact JSON array of {"name","description"} objects in configuration order.
  std::expected<std::string, SignalEvaluationError> build_routes_json() const;
  // The route names joined by ", ", ending in "other" unless a route is named exactly "other".
  std::string build_route_names() const;
  // The request body; objects keep their keys in ascending order.
  nlohmann::json build_request(std::string_view user_prompt, bool include_temperature,
                               bool include_response_format) const;

  // Reads the model's text answer (see parse_preference_output).
  ClassifyOutcome parse_preference_output(std::string_view text) const;

  const std::string& model() const { return model_; }
  const Routes& routes() const { return routes_; }
  const std::string& system_prompt() const { return system_prompt_; }
  const std::string& user_prompt_template() const { return user_prompt_template_; }
  bool prefer_max_completion_tokens() const { return prefer_max_completion_tokens_; }
  bool margin_confidence() const { return margin_confidence_; }
  DegradedMode& response_format_degradation() const { return *response_format_degradation_; }
  DegradedMode& temperature_degradation() const { return *temperature_degradation_; }

 private:
  PreferenceClassifier() = default;

  std::shared_ptr<const models::ModelRegistry> model_registry_;
  std::string model_;
  std::shared_ptr<models::ModelCaller> model_caller_;
  Routes routes_;
  std::string system_prompt_;
  std::string user_prompt_template_;
  std::shared_ptr<DegradedMode> response_format_degradation_;
  std::shared_ptr<DegradedMode> temperature_degradation_;
  bool prefer_max_completion_tokens_ = false;
  bool margin_confidence_ = false;
};

// The user prompt: "{routes}", then "{route_names}", then "{conversation}" replaced everywhere in
// the text produced so far, without escaping.
std::string render_user_prompt(std::string_view user_prompt_template, std::string_view routes_json,
                               std::string_view route_names, std::string_view conversation);

// The "preference classification failed" warning.
void log_failed_attempts(std::uint32_t attempts,
                         const std::vector<ClassificationDegradation>& degradations,
                         const SignalEvaluationError& error);

}  // namespace plovrek::signals::preference_classifier
