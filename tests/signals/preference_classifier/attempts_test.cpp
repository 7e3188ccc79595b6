/*
 * Checks how a classification builds its model request, retries, gives up parameters that the
 * model refuses, and keeps within a time budget. Tests queue answers on a scripted caller, run one
 * or more classifications, then inspect the request bodies, the outcome, the captured logs and the
 * metrics. Degraded-mode state belongs to a classifier object, so tests that follow it across
 * classifications must reuse the same one. The metrics outlive a test, so counters are compared
 * with an earlier reading.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "metrics/collectors.hpp"
#include "signals/preference_classifier/classifier.hpp"
#include "signals/preference_classifier/prompts.hpp"
#include "signals/preference_classifier/rejection.hpp"
#include "tests/signals/preference_classifier/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using nlohmann::json;

// Wrapped by provider_error, this refusal makes the classifier retry without response_format,
// provided the failed request carried one.
constexpr auto kRefusedFormat =
    R"({"error":{"message":"Invalid parameter: 'response_format' of type 'json_schema' is not supported with this model.","param":"response_format","type":"invalid_request_error"}})";
constexpr auto kRefusedTemperature =
    R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.0 with this model. Only the default (1) value is supported.","code":"unsupported_value","param":"temperature"}})";

double degradation_count(std::string_view kind) {
  const std::array<std::string_view, 1> labels{kind};
  return metrics::collectors::CLASSIFICATION_DEGRADATIONS_TOTAL()->get(labels).value_or(0.0);
}

// A gauge that was never set reads as -1.0, which keeps it apart from 0.0, the value after a
// parameter has been accepted again.
double degraded_gauge(std::string_view kind) {
  const std::array<std::string_view, 1> labels{kind};
  return metrics::collectors::CLASSIFICATION_DEGRADED_MODE()->get(labels).value_or(-1.0);
}

ClassifyOutcome classify(const PreferenceClassifier& classifier, std::string text = "user: hi") {
  return run(classifier.classify(std::move(text)));
}

// Returns a copy of the first event whose message matches exactly, so the result stays valid after
// the temporary vector from events() is gone.
std::optional<utils::log::Event> find_event(const std::vector<utils::log::Event>& events,
                                            std::string_view message) {
  for (const auto& event : events) {
    if (event.message == message) return event;
  }
  return std::nullopt;
}

TEST(PreferenceAttempts, RequestBodyBytes) {
  auto caller = std::make_shared<ScriptedCaller>();
  caller->push(completion(R"({"route":"docs"})"));
  auto classifier = classifier_with(caller, {{"docs", std::nullopt}});
  ASSERT_TRUE(classify(classifier, "user: say \"hi\""));
  // The prompt lists "other" after the configured routes although only docs was configured, and a
  // route without a description is rendered with an empty one.
  const std::string prompt =
      render_user_prompt(kPlainUserPromptTemplate, R"([{"name":"docs","description":""}])",
                         "docs, other", "user: say \"hi\"");
  // Going through json gives the same escaping as the real body, such as the quotes around hi. The
  // literal below has its keys in alphabetical order because nlohmann::json sorts object keys.
  json expected_system = std::string(kPlainSystemPrompt);
  json expected_user = prompt;
  const std::string expected = R"({"max_tokens":1000,"messages":[{"content":)" +
                               expected_system.dump() + R"(,"role":"system"},{"content":)" +
                               expected_user.dump() +
                               R"(,"role":"user"}],"model":"judge","temperature":0.0})";
  ASSERT_EQ(caller->bodies().size(), 1u);
  EXPECT_EQ(caller->bodies()[0], expected);
}

TEST(PreferenceAttempts, ScoredStructuredBodyWithCompletionTokenKey) {
  auto caller = std::make_shared<ScriptedCaller>();
  // The last factory argument makes the token limit go out as max_completion_tokens instead of
  // max_tokens.
  auto classifier =
      PreferenceClassifier::new_with_model_caller(
          registry(), "judge", {{"a", std::nullopt}, {"other", std::nullopt}}, caller, true)
          .with_margin_confidence(true);
  classifier.structured_outputs = true;
  // The two flags decide whether temperature and response_format are included, in that order; here
  // the first is left out and the second is sent.
  const json body = classifier.build_request("u", false, true);
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["max_completion_tokens"], 1000);
  // "other" is configured here and appears once in the enum; the plain case below configures just
  // "a" and still gets "other" added. Scoring adds the score, second_route and second_score
  // properties, and strict mode lists them as required.
  EXPECT_EQ(
      body["response_format"].dump(),
      R"({"json_schema":{"name":"route_selection","schema":{"additionalProperties":false,"properties":{"route":{"enum":["a","other"],"type":"string"},"score":{"type":"number"},"second_route":{"enum":["a","other"],"type":"string"},"second_score":{"type":"number"}},"required":["route","score","second_route","second_score"],"type":"object"},"strict":true},"type":"json_schema"})");
  // This classifier has structured outputs off, yet the format is present: build_request follows
  // its flags, and the setting is applied by classify.
  const json plain = classifier_with(caller, {{"a", std::nullopt}}).build_request("u", true, true);
  EXPECT_EQ(
      plain["response_format"]["json_schema"]["schema"].dump(),
      R"({"additionalProperties":false,"properties":{"route":{"enum":["a","other"],"type":"string"}},"required":["route"],"type":"object"})");
}

TEST(PreferenceAttempts, EmptyChoicesAreRetriedOnce) {
  const double before = degradation_count("empty_choices_retried");
  {
    plovrek::testing::LogCapture logs;
    auto caller = std::make_shared<ScriptedCaller>();
    // One queued answer serves both attempts, because the scripted caller repeats its last answer.
    caller->push(R"({"choices":[]})");
    auto result = classify(classifier_with(caller));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SignalEvaluationError::inference("No choices in LLM response"));
    EXPECT_EQ(caller->bodies().size(), 2u);
    // The retry after empty choices sends the same bytes again; no parameter is dropped.
    EXPECT_EQ(caller->bodies()[0], caller->bodies()[1]);
    const auto warning = find_event(logs.events(), "preference classification failed");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->fields,
              (utils::log::Fields{{"attempts", "2"},
                                  {"degradations", "empty_choices_retried"},
                                  {"error", "inference: No choices in LLM response"}}));
  }
  // The retry is counted even though the classification failed in the end.
  EXPECT_EQ(degradation_count("empty_choices_retried"), before + 1);
  {
    plovrek::testing::LogCapture logs;
    auto caller = std::make_shared<ScriptedCaller>();
    // A choice whose content is null is treated like an empty choices list and gets the same
    // single retry.
    caller->push(R"({"choices":[{"message":{"content":null}}]})");
    caller->push(completion(R"({"route":"docs"})", R"({"prompt_tokens":5,"completion_tokens":1})"));
    auto result = classify(classifier_with(caller));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->route, "docs");
    EXPECT_EQ(result->attempts, 2u);
    EXPECT_EQ(result->degradations, std::vector<ClassificationDegradation>{
                                        ClassificationDegradation::EmptyChoicesRetried});
    // The usage comes from the second answer; the first one carried none.
    EXPECT_EQ(result->usage, (PreferenceUsage{5, 1}));
    const auto warning =
        find_event(logs.events(), "preference classification degraded before succeeding");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->fields,
              (utils::log::Fields{{"attempts", "2"}, {"degradations", "empty_choices_retried"}}));
  }
  EXPECT_EQ(degradation_count("empty_choices_retried"), before + 2);
}

TEST(PreferenceAttempts, BothRulesTrueDropsOnlyTheResponseFormat) {
  // One refusal that names both parameters: the response format goes first, the temperature
  // only on a refusal of its own.
  const std::string both =
      R"({"error":{"message":"response_format is not supported; Unsupported value: 'temperature'"}})";
  // Precondition for the cases below: this text satisfies both retry rules, so the order in which
  // they are tried decides what is dropped.
  ASSERT_TRUE(should_retry_without_response_format(provider_error(both).text()));
  ASSERT_TRUE(should_retry_without_temperature(provider_error(both).text()));
  {
    auto caller = std::make_shared<ScriptedCaller>();
    caller->push(std::unexpected(provider_error(both)));
    caller->push(completion(R"({"route":"docs"})"));
    // The last two arguments turn scoring off and structured outputs on.
    auto result = classify(classifier_with(caller, code_routes(), false, true));
    ASSERT_TRUE(result) << result.error().to_string();
    const auto bodies = caller->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(json::parse(bodies[0]).contains("response_format"));
    EXPECT_TRUE(json::parse(bodies[0]).contains("temperature"));
    EXPECT_FALSE(json::parse(bodies[1]).contains("response_format"));
    EXPECT_TRUE(json::parse(bodies[1]).contains("temperature"));
    EXPECT_EQ(result->degradations, std::vector<ClassificationDegradation>{
                                        ClassificationDegradation::ResponseFormatDropped});
  }
  {
    auto caller = std::make_shared<ScriptedCaller>();
    caller->push(std::unexpected(provider_error(both)));
    // The second refusal arrives when the format is already gone, so the temperature rule now
    // applies and the third request carries neither parameter.
    caller->push(std::unexpected(provider_error(both)));
    caller->push(completion(R"({"route":"docs"})"));
    auto result = classify(classifier_with(caller, code_routes(), false, true));
    ASSERT_TRUE(result) << result.error().to_string();
    const auto bodies = caller->bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_FALSE(json::parse(bodies[2]).contains("response_format"));
    EXPECT_FALSE(json::parse(bodies[2]).contains("temperature"));
    EXPECT_EQ(result->attempts, 3u);
    // Degradations are kept in the order they happened, and the log field below joins them with
    // commas in that order.
    EXPECT_EQ(result->degradations, (std::vector<ClassificationDegradation>{
                                        ClassificationDegradation::ResponseFormatDropped,
                                        ClassificationDegradation::TemperatureDropped}));
  }
  {
    // A refusal repeated after both parameters are gone ends the classification.
    plovrek::testing::LogCapture logs;
    auto caller = std::make_shared<ScriptedCaller>();
    caller->push(std::unexpected(provider_error(both)));
    auto result = classify(classifier_with(caller, code_routes(), false, true));
    ASSERT_FALSE(result);
    // The sequence is full request, no format, no temperature: three attempts. The third refusal
    // finds nothing left to drop.
    EXPECT_EQ(caller->bodies().size(), 3u);
    EXPECT_TRUE(
        result.error().message().starts_with("External LLM API call failed: model endpoint"));
    const auto warning = find_event(logs.events(), "preference classification failed");
    ASSERT_TRUE(warning);
    // Fields are compared by position, so the order in which the warning lists them matters here.
    EXPECT_EQ(warning->fields[0], (std::pair<std::string, std::string>{"attempts", "3"}));
    EXPECT_EQ(warning->fields[1],
              (std::pair<std::string, std::string>{"degradations",
                                                   "response_format_dropped,temperature_dropped"}));
  }
}

TEST(PreferenceAttempts, WithoutStructuredOutputsNoFormatIsSentOrRemembered) {
  auto caller = std::make_shared<ScriptedCaller>();
  caller->push(std::unexpected(provider_error(kRefusedFormat)));
  auto classifier = classifier_with(caller);
  auto result = classify(classifier);
  // The request carried no response_format, so there is nothing to drop and the refusal is final
  // after one attempt. The degraded mode must stay untouched, or later classifications would be
  // counted against a parameter that was never sent.
  ASSERT_FALSE(result);
  ASSERT_EQ(caller->bodies().size(), 1u);
  EXPECT_FALSE(json::parse(caller->bodies()[0]).contains("response_format"));
  EXPECT_EQ(classifier.response_format_degradation().cooldown.load(), 0u);
  EXPECT_FALSE(classifier.response_format_degradation().active.load());
}

TEST(PreferenceAttempts, DroppedParameterStaysOutFor256Classifications) {
  const double before = degradation_count("response_format_dropped");
  auto caller = std::make_shared<ScriptedCaller>();
  caller->push(std::unexpected(provider_error(kRefusedFormat)));
  caller->push(completion(R"({"route":"docs"})"));
  auto classifier = classifier_with(caller, code_routes(), false, true);
  ASSERT_TRUE(classify(classifier));
  EXPECT_EQ(degradation_count("response_format_dropped"), before + 1);
  EXPECT_EQ(degraded_gauge("response_format_dropped"), 1.0);
  // The full cooldown is set once the retry has succeeded; the classification that met the refusal
  // uses none of it.
  EXPECT_EQ(classifier.response_format_degradation().cooldown.load(), 256u);

  // Each classification takes one from the cooldown and sends one request: 2 bodies from the first
  // classification plus 256 make 258.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(classify(classifier));
  auto bodies = caller->bodies();
  ASSERT_EQ(bodies.size(), 2u + 256u);
  // Starts at 1 because body 0 is the request that carried the format and was refused.
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    ASSERT_FALSE(json::parse(bodies[i]).contains("response_format")) << i;
  }
  // Classifications that started without the parameter change nothing.
  EXPECT_EQ(degraded_gauge("response_format_dropped"), 1.0);
  // A spent cooldown does not end the degraded mode. The gauge stays at 1 until a request carrying
  // the parameter has succeeded.
  EXPECT_EQ(classifier.response_format_degradation().cooldown.load(), 0u);

  // With the cooldown at zero, this classification sends the format again. It is accepted, which
  // clears both the gauge and the active flag.
  ASSERT_TRUE(classify(classifier));
  bodies = caller->bodies();
  EXPECT_TRUE(json::parse(bodies.back()).contains("response_format"));
  EXPECT_EQ(degraded_gauge("response_format_dropped"), 0.0);
  EXPECT_FALSE(classifier.response_format_degradation().active.load());
  // The temperature was accepted all along.
  EXPECT_FALSE(classifier.temperature_degradation().active.load());
}

TEST(PreferenceAttempts, TemperatureRefusalDropsItForLaterClassifications) {
  auto caller = std::make_shared<ScriptedCaller>();
  caller->push(std::unexpected(provider_error(kRefusedTemperature)));
  caller->push(completion(R"({"route":"docs"})"));
  auto classifier = classifier_with(caller);
  auto result = classify(classifier);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->degradations,
            std::vector<ClassificationDegradation>{ClassificationDegradation::TemperatureDropped});
  EXPECT_EQ(degraded_gauge("temperature_dropped"), 1.0);
  ASSERT_TRUE(classify(classifier));
  EXPECT_FALSE(json::parse(caller->bodies().back()).contains("temperature"));
  // The first classification set the cooldown to 256 and the second took one, leaving 255.
  // Temperature has its own cooldown, separate from that of the response format.
  EXPECT_EQ(classifier.temperature_degradation().cooldown.load(), 255u);
}

// take_cooldown reports whether it took a unit. At zero it must return false and leave the counter
// alone, since an unsigned decrement would wrap to a huge value and keep the parameter out almost
// forever.
TEST(PreferenceAttempts, CooldownNeverGoesBelowZero) {
  DegradedMode mode("temperature_dropped");
  EXPECT_FALSE(mode.take_cooldown());
  EXPECT_EQ(mode.cooldown.load(), 0u);
  mode.cooldown = 1;
  EXPECT_TRUE(mode.take_cooldown());
  EXPECT_FALSE(mode.take_cooldown());
  EXPECT_EQ(mode.cooldown.load(), 0u);
}

TEST(PreferenceAttempts, FailuresThatEndTheLoop) {
  using K = SignalEvaluationError::Kind;
  // message is a prefix, not the whole text: a parse failure, for one, goes on with details from
  // the parser.
  struct Case {
    CallResult answer;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::unexpected(models::UpstreamCallError::timeout("request timed out after 5ms")),
       K::Timeout, "request timed out after 5ms"},
      {std::unexpected(models::UpstreamCallError::context_length_exceeded("long")), K::Inference,
       "Context length exceeded: long"},
      {std::string("<html>"), K::Inference, "Failed to parse LLM response: "},
      {completion("no json here"), K::Inference, "No valid JSON found in output"},
  };
  for (const auto& c : cases) {
    auto caller = std::make_shared<ScriptedCaller>();
    caller->push(c.answer);
    auto result = classify(classifier_with(caller));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    // None of these failures is retried: the timeout, the context overflow, the unparsable body
    // and the answer without JSON each end after one request.
    EXPECT_EQ(caller->bodies().size(), 1u);
  }

  // Capture begins after the loop, so the check at the end sees just the unknown-model case.
  plovrek::testing::LogCapture logs;
  auto caller = std::make_shared<ScriptedCaller>();
  // Construction accepts an unknown model name; the error appears when classify looks it up,
  // before any request is sent and without the usual failure warning.
  auto unknown = PreferenceClassifier::new_with_model_caller(registry(), "nobody", code_routes(),
                                                             caller, false);
  auto result = classify(unknown);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            SignalEvaluationError::inference("Model 'nobody' not found in registry"));
  EXPECT_TRUE(caller->bodies().empty());
  EXPECT_FALSE(logs.contains("preference classification failed"));
}

TEST(PreferenceAttempts, BudgetDerivation) {
  auto caller = std::make_shared<ScriptedCaller>();
  // The route list can stay empty because the budget is derived from the registry and the model
  // name.
  auto with_registry = [&](std::shared_ptr<const models::ModelRegistry> r, std::string model) {
    return PreferenceClassifier::new_with_model_caller(std::move(r), std::move(model), {}, caller,
                                                       false);
  };
  // The derived budget is twice the longer timeout, 2 x 45000 = 90000, and not the sum of the two,
  // 65000.
  EXPECT_EQ(with_registry(registry({20000, 45000}), "judge").budget_ms(), 90000u);
  EXPECT_EQ(with_registry(registry(), "judge").budget_ms(), 60000u);
  // Without timeouts in the list, the 7000 passed as the last argument is doubled instead. An
  // unknown model gets the same budget, so deriving it never fails.
  EXPECT_EQ(with_registry(registry({}, "http://127.0.0.1:1/j", 7000), "judge").budget_ms(), 14000u);
  EXPECT_EQ(with_registry(registry({}, "http://127.0.0.1:1/j", 7000), "nobody").budget_ms(),
            14000u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Doubling kMax / 2 + 1, which is 2^63, would give 2^64 and wrap to 0, a budget that expires at
  // once. The result is held at the maximum instead.
  EXPECT_EQ(with_registry(registry({kMax / 2 + 1}), "judge").budget_ms(), kMax);
  auto configured = with_registry(registry({20000}), "judge");
  // A configured budget is used as it stands: 150, not doubled and not the 40000 that the registry
  // would give.
  configured.classification_budget_ms = 150;
  EXPECT_EQ(configured.budget_ms(), 150u);

  // A budget past the clock's range means no deadline at all.
  caller->push(completion(R"({"route":"other"})"));
  auto unbounded = classifier_with(caller);
  unbounded.classification_budget_ms = kMax;
  auto result = classify(unbounded);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->route, "other");
}

TEST(PreferenceAttempts, BudgetOverrunDuringTheSecondAttempt) {
  plovrek::testing::LogCapture logs;
  auto caller = std::make_shared<ScriptedCaller>();
  caller->push(std::unexpected(provider_error(kRefusedFormat)));
  // The refusal comes back at once, but this answer is delayed far past the 100 ms budget, so time
  // runs out while the second request is in flight.
  caller->push(completion(R"({"route":"docs"})"), std::chrono::seconds(30));
  auto classifier = classifier_with(caller, code_routes(), false, true);
  classifier.classification_budget_ms = 100;
  auto result = classify(classifier);
  ASSERT_FALSE(result);
  // The count includes the attempt that was cut off, and the budget spans both attempts instead of
  // starting afresh for the retry.
  EXPECT_EQ(result.error(),
            SignalEvaluationError::timeout(
                "preference classification exceeded its 100ms budget after 2 attempt(s)"));
  const auto warning =
      find_event(logs.events(), "preference classification exhausted its aggregate budget");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->fields, (utils::log::Fields{{"attempts", "2"}, {"budget_ms", "100"}}));
  EXPECT_EQ(warning->target, "plovrek::signals::preference_classifier");
  // Running out of budget has a warning of its own, which takes the place of the general failure
  // warning.
  EXPECT_FALSE(logs.contains("preference classification failed"));
  // A failed classification leaves the degraded modes alone.
  EXPECT_EQ(classifier.response_format_degradation().cooldown.load(), 0u);
}

}  // namespace
}  // namespace plovrek::signals::preference_classifier
