/*
 * Classifies a conversation by prompting a chat model with the configured routes and reading the
 * route it names. `classify` sets the time budget and races `classify_attempts` against it; the
 * latter renders the prompt, then builds a request, calls the model and parses the answer,
 * repeating with a changed request or after an answer without content. Whether temperature and
 * response format are offered at all depends on two degraded modes, which are read once before the
 * first attempt and updated after a success. The attempt counter is shared between the two
 * coroutines so that a time-out can still report it.
 */
#include "signals/preference_classifier/classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>

#include "metrics/collectors.hpp"
#include "signals/preference_classifier/answer.hpp"
#include "signals/preference_classifier/log.hpp"
#include "signals/preference_classifier/prompts.hpp"
#include "signals/preference_classifier/rejection.hpp"
#include "utils/async/deadline.hpp"
#include "utils/json/write.hpp"
#include "utils/log.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

namespace asio = boost::asio;
using models::UpstreamCallError;
using nlohmann::json;

constexpr int kMaxTokens = 1000;

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t from = 0;
  while (true) {
    const std::size_t pos = text.find(placeholder, from);
    if (pos == std::string::npos) return;
    text.replace(pos, placeholder.size(), value);
    // Resumes behind the inserted value, so a value that contains the placeholder is not expanded
    // again and the loop ends.
    from = pos + value.size();
  }
}

// Exact and case-sensitive: a route named "Other" does not count, and "other" is then still added
// beside it.
bool has_route_named_other(const Routes& routes) {
  return std::any_of(routes.begin(), routes.end(),
                     [](const auto& route) { return route.name == "other"; });
}

json route_name_array(const Routes& routes) {
  json names = json::array();
  for (const auto& route : routes) names.push_back(route.name);
  if (!has_route_named_other(routes)) names.push_back("other");
  return names;
}

json enum_property(const json& names) {
  json property = json::object();
  property["type"] = "string";
  property["enum"] = names;
  return property;
}

json number_property() {
  json property = json::object();
  property["type"] = "number";
  return property;
}

// Strict structured output wants every property listed as required and no additional ones, so
// `required` has to grow together with `properties`. The keys here are the ones
// parse_preference_output reads back.
json route_schema(const Routes& routes, bool scored) {
  const json names = route_name_array(routes);
  json properties = json::object();
  properties["route"] = enum_property(names);
  json required = json::array({"route"});
  if (scored) {
    properties["score"] = number_property();
    properties["second_route"] = enum_property(names);
    properties["second_score"] = number_property();
    required = json::array({"route", "score", "second_route", "second_score"});
  }
  json schema = json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

json message(std::string_view role, std::string_view content) {
  json object = json::object();
  object["role"] = std::string(role);
  object["content"] = std::string(content);
  return object;
}

// After a success: a parameter that was offered from the start either worked (back to normal)
// or had to be dropped (left out of the next classifications).
void settle(DegradedMode& mode, bool offered_initially, bool still_included) {
  // A parameter left out from the start was not tested by this classification, so its mode stays
  // as it is and a running cooldown goes on counting down.
  if (!offered_initially) return;
  if (still_included) {
    mode.clear();
  } else {
    mode.engage();
  }
}

}  // namespace

std::string render_user_prompt(std::string_view user_prompt_template, std::string_view routes_json,
                               std::string_view route_names, std::string_view conversation) {
  std::string text(user_prompt_template);
  replace_all(text, "{routes}", routes_json);
  replace_all(text, "{route_names}", route_names);
  // The conversation goes in last, so text in it that looks like a placeholder reaches the model
  // unchanged.
  replace_all(text, "{conversation}", conversation);
  return text;
}

void log_failed_attempts(std::uint32_t attempts,
                         const std::vector<ClassificationDegradation>& degradations,
                         const SignalEvaluationError& error) {
  // Redacts here as well, because errors from reading or parsing an answer do not pass through
  // map_model_call_error.
  kLog.warn("preference classification failed",
            {{"attempts", std::to_string(attempts)},
             {"degradations", render_degradations(degradations)},
             {"error", redact_urls_in_text(error.to_string())}});
}

PreferenceClassifier PreferenceClassifier::new_with_model_caller(
    std::shared_ptr<const models::ModelRegistry> model_registry, std::string model, Routes routes,
    std::shared_ptr<models::ModelCaller> model_caller, bool prefer_max_completion_tokens) {
  PreferenceClassifier classifier;
  classifier.model_registry_ = std::move(model_registry);
  classifier.model_ = std::move(model);
  classifier.model_caller_ = std::move(model_caller);
  classifier.routes_ = std::move(routes);
  classifier.system_prompt_ = std::string(kPlainSystemPrompt);
  classifier.user_prompt_template_ = std::string(kPlainUserPromptTemplate);
  // Held by shared pointer so that copies of the classifier see the same cooldown. DegradedMode
  // keeps a view of its label, not a copy, so the label must outlive it.
  classifier.response_format_degradation_ = std::make_shared<DegradedMode>(
      degradation_label(ClassificationDegradation::ResponseFormatDropped));
  classifier.temperature_degradation_ = std::make_shared<DegradedMode>(
      degradation_label(ClassificationDegradation::TemperatureDropped));
  classifier.prefer_max_completion_tokens_ = prefer_max_completion_tokens;
  return classifier;
}

// Consumes the classifier, so it is meant to be chained onto the factory call. The flag also
// selects the schema in build_request and the confidence rule in the parser; prompts, schema and
// parser must agree on the mode.
PreferenceClassifier PreferenceClassifier::with_margin_confidence(bool enabled) && {
  margin_confidence_ = enabled;
  if (enabled) {
    system_prompt_ = std::string(kScoredSystemPrompt);
    user_prompt_template_ = std::string(kScoredUserPromptTemplate);
  }
  return std::move(*this);
}

std::expected<std::string, SignalEvaluationError> PreferenceClassifier::build_routes_json() const {
  // Keys in declared order ("name" before "description"), so written directly rather than
  // through the sorted generic value.
  std::string out = "[";
  for (const auto& route : routes_) {
    // A size above 1 means that something follows the opening bracket, so a comma is due. Without
    // routes the result is "[]".
    if (out.size() > 1) out.push_back(',');
    out.append("{\"name\":");
    utils::json::write_string(route.name, out);
    out.append(",\"description\":");
    utils::json::write_string(route.description.value_or(""), out);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Routes "billing" and "refunds" give "billing, refunds, other"; without routes the result is just
// "other".
std::string PreferenceClassifier::build_route_names() const {
  std::string out;
  for (const auto& route : routes_) {
    if (!out.empty()) out.append(", ");
    out.append(route.name);
  }
  if (!has_route_named_other(routes_)) {
    if (!out.empty()) out.append(", ");
    out.append("other");
  }
  return out;
}

// The two flags are what classify_attempts switches off when the provider refuses a parameter; the
// key is then missing from the body altogether, not set to null.
json PreferenceClassifier::build_request(std::string_view user_prompt, bool include_temperature,
                                         bool include_response_format) const {
  json body = json::object();
  body["model"] = model_;
  body["messages"] = json::array({message("system", system_prompt_), message("user", user_prompt)});
  body[prefer_max_completion_tokens_ ? "max_completion_tokens" : "max_tokens"] = kMaxTokens;
  if (include_temperature) body["temperature"] = 0.0;
  if (include_response_format) {
    json schema = json::object();
    schema["name"] = "route_selection";
    schema["strict"] = true;
    schema["schema"] = route_schema(routes_, margin_confidence_);
    json format = json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(schema);
    body["response_format"] = std::move(format);
  }
  return body;
}

ClassifyOutcome PreferenceClassifier::parse_preference_output(std::string_view text) const {
  return preference_classifier::parse_preference_output(routes_, margin_confidence_, text);
}

// A configured budget is taken as it is, even 0. Otherwise endpoints with time-outs of 10000 and
// 45000 ms give 90000 ms, and without a registry the result is 60000 ms.
std::uint64_t PreferenceClassifier::budget_ms() const {
  if (classification_budget_ms) return *classification_budget_ms;
  std::uint64_t base = model_registry_ ? model_registry_->default_timeout_ms() : 30000;
  if (model_registry_) {
    if (const auto* resolved = model_registry_->find(model_);
        resolved != nullptr && !resolved->endpoints.empty()) {
      // Starts again from 0 so that the default is no lower limit: with a default of 30000 and a
      // single endpoint of 5000 the budget is 10000.
      base = 0;
      for (const auto& endpoint : resolved->endpoints) base = std::max(base, endpoint.timeout_ms);
    }
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Doubling a value above half the maximum would wrap round to a small budget.
  return base > kMax / 2 ? kMax : base * 2;
}

// The coroutine reads members through `this`, so the classifier must outlive the returned
// awaitable.
asio::awaitable<ClassifyOutcome> PreferenceClassifier::classify(std::string conversation) const {
  const std::uint64_t budget = budget_ms();
  auto attempts = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Only a success that arrives together with the deadline still counts; an error then is the
  // attempt's answer to being cancelled.
  auto is_answer = [](const ClassifyOutcome& result) { return result.has_value(); };
  // The awaitable does not run until it is awaited, so rendering the prompt and checking the
  // registry also count against the deadline.
  auto operation = classify_attempts(std::move(conversation), attempts);
  const auto deadline = utils::async::deadline_after(budget);
  std::optional<ClassifyOutcome> outcome =
      co_await utils::async::with_deadline(std::move(operation), deadline, is_answer);
  // No outcome means that the deadline won. This path writes its own warning, since a cancelled
  // attempt returns without logging.
  if (outcome) co_return std::move(*outcome);
  const std::uint32_t started = attempts->load();
  kLog.warn("preference classification exhausted its aggregate budget",
            {{"attempts", std::to_string(started)}, {"budget_ms", std::to_string(budget)}});
  co_return std::unexpected(SignalEvaluationError::timeout(fmt::format(
      "preference classification exceeded its {}ms budget after {} attempt(s)", budget, started)));
}

asio::awaitable<ClassifyOutcome> PreferenceClassifier::classify_attempts(
    std::string conversation, std::shared_ptr<std::atomic<std::uint32_t>> attempts) const {
  auto routes_json = build_routes_json();
  if (!routes_json) co_return std::unexpected(std::move(routes_json.error()));
  const std::string user_prompt =
      render_user_prompt(user_prompt_template_, *routes_json, build_route_names(), conversation);
  // Checked before the cooldowns are touched, so a classification that cannot be sent does not use
  // one up.
  if (!model_registry_ || model_registry_->find(model_) == nullptr) {
    co_return std::unexpected(
        SignalEvaluationError::inference(fmt::format("Model '{}' not found in registry", model_)));
  }

  // take_cooldown changes state, so it is called once per classification and not once per attempt.
  // In the next line the short circuit keeps the response format's cooldown untouched while
  // structured outputs are off.
  bool include_temperature = !temperature_degradation_->take_cooldown();
  bool include_response_format =
      structured_outputs && !response_format_degradation_->take_cooldown();
  const bool temperature_initially = include_temperature;
  const bool response_format_initially = include_response_format;
  bool empty_choices_retried = false;
  std::vector<ClassificationDegradation> degradations;
  auto record = [&degradations](ClassificationDegradation degradation) {
    metrics::collectors::increment_classification_degradation(degradation_label(degradation));
    degradations.push_back(degradation);
  };

  // Each `continue` below first flips a flag that is not flipped back, which bounds the loop: one
  // retry for missing content and two dropped parameters make at most four calls.
  while (true) {
    std::uint32_t attempt = attempts->fetch_add(1) + 1;
    // The counter wraps to 0 after 2^32-1 attempts; the highest number is reported then.
    if (attempt == 0) attempt = std::numeric_limits<std::uint32_t>::max();
    auto fail = [&](SignalEvaluationError error) {
      log_failed_attempts(attempt, degradations, error);
      return ClassifyOutcome(std::unexpect, std::move(error));
    };

    // Built anew for each attempt, because the flags may have changed and the body is moved into
    // the call.
    auto body = models::UpstreamBody::from_value(
        build_request(user_prompt, include_temperature, include_response_format));
    auto answer = co_await model_caller_->call_model(model_, std::move(body));

    // The budget ran out while the call was in flight: its outcome is the cancellation's, and
    // the budget handler reports it.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // An answer that did arrive is still processed after a cancellation, so that `classify` can
    // accept it at the deadline.
    if (cancellation.cancelled() != asio::cancellation_type::none && !answer) {
      co_return std::unexpected(SignalEvaluationError::timeout("cancelled"));
    }

    if (answer) {
      auto extracted = extract_content_and_usage(*answer);
      if (!extracted) co_return fail(std::move(extracted.error()));
      // Missing content is asked for once more with the same parameters. An empty string is
      // content and goes on to the parser, which finds no JSON in it.
      if (!extracted->content) {
        if (!empty_choices_retried) {
          empty_choices_retried = true;
          record(ClassificationDegradation::EmptyChoicesRetried);
          continue;
        }
        co_return fail(SignalEvaluationError::inference("No choices in LLM response"));
      }
      auto parsed = parse_preference_output(*extracted->content);
      // Returns before the modes are settled: an answer that cannot be parsed is not retried and
      // says nothing about the parameters.
      if (!parsed) co_return fail(std::move(parsed.error()));

      if (structured_outputs) {
        settle(*response_format_degradation_, response_format_initially, include_response_format);
      }
      settle(*temperature_degradation_, temperature_initially, include_temperature);
      if (!degradations.empty()) {
        kLog.warn("preference classification degraded before succeeding",
                  {{"attempts", std::to_string(attempt)},
                   {"degradations", render_degradations(degradations)}});
      }
      // Moved only after the warning above has rendered the list. The usage is that of this last
      // answer, without the tokens of earlier attempts.
      parsed->degradations = std::move(degradations);
      parsed->attempts = attempt;
      parsed->usage = extracted->usage;
      co_return std::move(*parsed);
    }

    const models::UpstreamCallError& error = answer.error();
    // One parameter is dropped per refusal, the response format first. If attempt 1 is refused
    // over the format, attempt 2 over the temperature and attempt 3 succeeds, the result carries
    // both degradations with 3 attempts, and both modes are engaged.
    if (error.kind() == models::UpstreamCallError::Kind::ModelCallFailed) {
      if (include_response_format && should_retry_without_response_format(error.text())) {
        include_response_format = false;
        record(ClassificationDegradation::ResponseFormatDropped);
        continue;
      }
      if (include_temperature && should_retry_without_temperature(error.text())) {
        include_temperature = false;
        record(ClassificationDegradation::TemperatureDropped);
        continue;
      }
    }
    co_return fail(map_model_call_error(error));
  }
}

}  // namespace plovrek::signals::preference_classifier
