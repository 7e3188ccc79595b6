/*
 * Drives the decision engine from rules and signal results to the finished decision. The builders
 * make a rule whose configured models have recognisable names and a signal collection with one
 * result, so a test can tell whether the models in a decision came from the algorithm, from the
 * rule's own action or from the defaults. Log captures are opened before the call under test, and
 * their events are copied into a local before they are searched.
 */
#include "routing/decision_engine.hpp"

#include <gtest/gtest.h>

#include "tests/routing/config_builders.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::routing {
namespace {

using config::schema::ConditionOperator;
using config::schema::ConfidenceConfig;
using config::schema::ConfigDefaults;
using config::schema::LogicOperator;
using config::schema::ModelRefConfig;
using config::schema::RatingsConfig;
using config::schema::RoutingRule;
using config::schema::RoutingStrategy;
using config::schema::RuleCondition;
using signals::SignalEvaluationCollection;
using signals::SignalEvaluationError;
using signals::SignalEvaluationResult;

// Holds when the signal equals boolean true. A rule built on it does not match when the signal is
// absent, which is how the default path is reached further down.
RuleCondition fired(std::string signal) {
  return RuleCondition{std::move(signal), ConditionOperator::Equals,
                       utils::yaml::YamlValue::boolean(true), std::nullopt};
}

// The model names differ from those the tests put in model_refs, so finding "configured" in a
// decision shows that the rule's own action was left as it was.
RoutingRule rule(std::string name, std::uint32_t priority, std::vector<RuleCondition> conditions) {
  RoutingRule r;
  r.name = std::move(name);
  r.priority = priority;
  r.conditions = std::move(conditions);
  r.action.strategy = RoutingStrategy::Fallback;
  r.action.primary_model = "configured";
  r.action.fallback_models = {"configured-fallback"};
  return r;
}

using testing::refs;

// Fills in a result and leaves the collection's separate errors list empty; a test that needs a
// failed signal appends to that list itself.
SignalEvaluationCollection signals_with(std::string name, float score, bool matched = true) {
  SignalEvaluationCollection c;
  (void)c.insert_result(SignalEvaluationResult(std::move(name), score, matched));
  return c;
}

// The pointer refers into `events`, so the caller must keep that vector alive in a local while
// using it; passing the temporary from logs.events() would leave it dangling. Null means no event
// has this message.
const utils::log::Event* find_event(const std::vector<utils::log::Event>& events,
                                    std::string_view message) {
  for (const auto& e : events) {
    if (e.message == message) return &e;
  }
  return nullptr;
}

// Gives nullopt for an absent key, so a test can tell a field that was not logged from one logged
// with an empty value.
std::optional<std::string> field(const utils::log::Event& e, std::string_view key) {
  for (const auto& [k, v] : e.fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

TEST(DecisionEngineTest, RulesAreTriedByPriorityThenConfigurationOrder) {
  // Rules without conditions match even with no signals, so the order alone picks the winner. B
  // and C share priority 50 and must keep their configured order, which an unstable sort could
  // break.
  DecisionEngine engine(
      {rule("A", 10, {}), rule("B", 50, {}), rule("C", 50, {}), rule("D", 100, {})});
  EXPECT_EQ(engine.rule_names(), (std::vector<std::string>{"D", "B", "C", "A"}));
  auto d = engine.decide_with_defaults({}, {}, nullptr, nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->rule_name, "D");
  // The index counts positions in the sorted list: D was configured last, yet it is tried first
  // and reports 0.
  EXPECT_EQ(d->rule_index, 0u);
  EXPECT_EQ(d->priority, 100u);
  EXPECT_EQ(d->rule_operator, LogicOperator::And);
  EXPECT_FALSE(d->is_default);
}

TEST(DecisionEngineTest, AlgorithmChoosesModelAndOrdersFallbacksByFit) {
  auto r = rule("escalate", 1, {fired("keyword.hard")});
  ConfidenceConfig conf;
  // The signal's score of 0.5 stays below this threshold, and the selection moves on to the last
  // candidate, "large".
  conf.threshold = 0.9f;
  r.action.algorithm = conf;
  r.action.model_refs = refs({"small", "medium", "large"});
  DecisionEngine engine({r});
  auto signals = signals_with("keyword.hard", 0.5f);

  // "small" has an effective window of 90 tokens (100 less 10%) against 500 needed. The other two
  // have no table entry and therefore count as fitting.
  algorithms::ContextFitCheck fit{std::make_shared<const algorithms::ContextWindowTable>(
                                      algorithms::ContextWindowTable{{"small", 100}}),
                                  500, 0, 0.1};
  testing::LogCapture logs;
  auto d = engine.decide_with_defaults(signals, {}, nullptr, &fit);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->action.primary_model, "large");
  // "small" is no longer a candidate for selection but stays as a fallback, moved behind "medium",
  // which fits. A model is not lost just because the estimate says it is too small.
  EXPECT_EQ(d->action.fallback_models, (std::vector<std::string>{"medium", "small"}));
  EXPECT_EQ(d->algorithm_type, "confidence");
  EXPECT_EQ(d->threshold, 0.9f);
  EXPECT_EQ(d->score, 0.5f);
  // Policy belongs to the ratings algorithm and threshold to the confidence one, so a decision
  // carries one of them and leaves the other unset.
  EXPECT_FALSE(d->policy.has_value());
  ASSERT_TRUE(d->candidate_scores.has_value());
  EXPECT_EQ(d->candidate_scores->size(), 2u);  // small did not fit
  const auto events = logs.events();
  const auto* selection = find_event(events, "decision_engine.algorithm_selection");
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(selection->level, utils::log::Level::Info);
  EXPECT_EQ(selection->target, "plovrek::routing::decision_engine");
  EXPECT_EQ(field(*selection, "selected_model"), "large");
  EXPECT_EQ(field(*selection, "policy"), std::nullopt);

  // With a null fit check nothing is reordered, and the fallbacks keep the order of model_refs
  // without the selected model.
  auto no_fit = engine.decide_with_defaults(signals, {}, nullptr, nullptr);
  EXPECT_EQ(no_fit->action.fallback_models, (std::vector<std::string>{"small", "medium"}));
}

TEST(DecisionEngineTest, RatingsPolicyAndDuplicateSelectedModel) {
  auto r = rule("polite", 1, {fired("keyword.please")});
  RatingsConfig ratings;
  ratings.policy = "prefer_last";
  r.action.algorithm = ratings;
  // "medium" is selected from the last place. Both of its entries must leave the fallbacks, or the
  // model would be its own fallback, while the duplicate "large" entries both stay.
  r.action.model_refs = refs({"large", "medium", "large", "medium"});
  DecisionEngine engine({r});
  auto d = engine.decide_with_defaults(signals_with("keyword.please", 1.0f), {}, nullptr, nullptr);
  EXPECT_EQ(d->action.primary_model, "medium");
  EXPECT_EQ(d->action.fallback_models, (std::vector<std::string>{"large", "large"}));
  EXPECT_EQ(d->policy, "prefer_last");
  EXPECT_FALSE(d->threshold.has_value());
}

TEST(DecisionEngineTest, AlgorithmErrorKeepsConfiguredModels) {
  auto r = rule("broken", 1, {});
  ConfidenceConfig conf;
  conf.threshold = 0.5f;
  r.action.algorithm = conf;  // no model refs
  r.action.model_refs = {};
  DecisionEngine engine({r});
  testing::LogCapture logs;
  // The algorithm has nothing to choose from and fails. The rule still wins with its configured
  // models, and the error shows up as a debug event instead of ending the decision.
  auto d = engine.decide_with_defaults({}, {}, nullptr, nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->action.primary_model, "configured");
  EXPECT_EQ(d->action.fallback_models, (std::vector<std::string>{"configured-fallback"}));
  // These are all optionals, so the one expression checks that a failed selection leaves none of
  // them half filled.
  EXPECT_FALSE(d->algorithm_type || d->candidate_scores || d->score || d->threshold);
  EXPECT_FALSE(d->is_default);
  const auto events = logs.events();
  const auto* failed = find_event(events, "decision_engine.algorithm_selection_failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, utils::log::Level::Debug);
  EXPECT_EQ(field(*failed, "error"), "modelRefs cannot be empty for confidence algorithm");

  // Without an algorithm the configured fallbacks stay even with model refs.
  auto plain = rule("plain", 1, {});
  plain.action.model_refs = refs({"x", "y"});
  auto p = DecisionEngine({plain}).decide_with_defaults({}, {}, nullptr, nullptr);
  EXPECT_EQ(p->action.fallback_models, (std::vector<std::string>{"configured-fallback"}));
}

TEST(DecisionEngineTest, DefaultDecisions) {
  // The rule needs a signal that is not supplied, so it cannot match and the defaults have to
  // answer.
  DecisionEngine engine({rule("never", 1, {fired("keyword.absent")})});
  ConfigDefaults defaults;
  defaults.default_model = "m";
  auto d = engine.decide_with_defaults({}, defaults, nullptr, nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_default);
  EXPECT_EQ(d->action.primary_model, "m");
  EXPECT_EQ(d->action.strategy, RoutingStrategy::Default);
  EXPECT_TRUE(d->action.fallback_models.empty());
  EXPECT_TRUE(d->plugins.empty());
  // No rule stands behind a default decision, so the fields describing one must be unset, not
  // zero: index 0 would point at the first rule.
  EXPECT_FALSE(d->rule_name || d->rule_index || d->priority || d->rule_operator);

  // Setting default fallbacks also changes the strategy from Default to Fallback.
  defaults.default_fallback_models = std::vector<std::string>{"a", "b"};
  d = engine.decide_with_defaults({}, defaults, nullptr, nullptr);
  EXPECT_EQ(d->action.strategy, RoutingStrategy::Fallback);
  EXPECT_EQ(d->action.fallback_models, (std::vector<std::string>{"a", "b"}));

  testing::LogCapture logs;
  // With neither a matching rule nor a default model there is no decision at all, and the event is
  // the trace of why.
  EXPECT_FALSE(DecisionEngine({}).decide_with_defaults({}, {}, nullptr, nullptr).has_value());
  const auto events = logs.events();
  EXPECT_NE(find_event(events, "decision_engine.no_match_no_default"), nullptr);
}

TEST(DecisionEngineTest, SignalErrorsAreFlaggedForEveryDecision) {
  SignalEvaluationCollection failed = signals_with("keyword.k", 1.0f);
  // The failed signal is keyword.x, while the rule below reads keyword.k. The flag reports that
  // something failed during evaluation, not that the matched rule depended on it.
  failed.errors.push_back({"keyword.x", SignalEvaluationError::inference("boom")});
  ConfigDefaults defaults;
  defaults.default_model = "m";
  auto matched = DecisionEngine({rule("r", 1, {fired("keyword.k")})})
                     .decide_with_defaults(failed, defaults, nullptr, nullptr);
  EXPECT_TRUE(matched->has_signal_errors);
  EXPECT_FALSE(matched->is_default);
  auto by_default = DecisionEngine({}).decide_with_defaults(failed, defaults, nullptr, nullptr);
  EXPECT_TRUE(by_default->has_signal_errors);
  EXPECT_TRUE(by_default->is_default);
  auto clean = DecisionEngine({}).decide_with_defaults({}, defaults, nullptr, nullptr);
  EXPECT_FALSE(clean->has_signal_errors);
}

}  // namespace
}  // namespace plovrek::routing
