/*
 * Tests rule matching from the bottom up: single conditions, then the logic operators that combine
 * them, then the search through an ordered rule list. All of it runs against one fabricated set of
 * signal results from collection(), whose scores, matched flags and metadata are picked so that
 * each comparison path has a signal to exercise it. cond() and rule() build the config side. Each
 * test makes its own collection, so the tests share no state and can run in any order.
 */
#include "routing/rule_matcher.hpp"

#include <gtest/gtest.h>

namespace plovrek::routing::rule_matcher {
namespace {

using config::schema::ConditionOperator;
using config::schema::LogicOperator;
using config::schema::RoutingRule;
using config::schema::RuleCondition;
using signals::SignalEvaluationCollection;
using signals::SignalEvaluationResult;
using utils::yaml::YamlValue;

// Metadata is empty by default, which is how a signal without a reading, such as latency.none, is
// made.
SignalEvaluationResult result(std::string name, float score, bool matched,
                              std::map<std::string, std::string> metadata = {}) {
  SignalEvaluationResult r(std::move(name), score, matched);
  r.metadata = std::move(metadata);
  return r;
}

// The negate flag comes last and is off by default, so a trailing true in the tables below means a
// negated condition.
RuleCondition cond(std::string signal, ConditionOperator op, YamlValue value, bool negate = false) {
  return RuleCondition{std::move(signal), op, std::move(value), negate};
}

// The part of a name before the dot decides which metadata a string is compared with: matches for
// keyword, domain and mmlu_categories for domain, detected_language for language. Renaming a
// signal here can therefore change what its cases test.
SignalEvaluationCollection collection() {
  SignalEvaluationCollection c;
  for (auto r : {result("keyword.fired", 1.0f, true, {{"matches", "refund, billing"}}),
                 result("keyword.quiet", 0.0f, false), result("embedding.sim", 0.50009f, true),
                 result("embedding.half", 0.5f, false),
                 result("domain.topic", 0.2000001f, true,
                        {{"domain", "other"}, {"mmlu_categories", "physics, math"}}),
                 result("domain.high", 0.9f, true,
                        {{"domain", "other"}, {"mmlu_categories", "physics, math"}}),
                 result("language.lang", 0.9f, true, {{"detected_language", "en"}}),
                 result("latency.fast", 0.9f, true, {{"best_tpot", "0.02"}}),
                 result("latency.none", 0.01f, true),
                 result("latency.bad", 0.01f, true, {{"best_tpot", "fast"}}),
                 result("latency.inf", 0.0f, false, {{"best_tpot", "inf"}})}) {
    // A refused insert is reported here; otherwise its cases would run against an absent signal,
    // and those expecting false could still pass.
    EXPECT_TRUE(c.insert_result(r).has_value());
  }
  return c;
}

YamlValue seq(std::vector<YamlValue> items) { return YamlValue::sequence(std::move(items)); }

// The kind of the condition's value picks what is compared: a boolean goes against the matched
// flag, a number against the score, a string against the metadata. For latency signals a number is
// compared with best_tpot if that parses, so latency.fast is below 0.05 through its 0.02 although
// its score is 0.9.
TEST(ConditionMatchesTest, OperatorsByValueKindAndSignalKind) {
  const auto c = collection();
  using Op = ConditionOperator;
  // The expected result is the final one, after negation. A negated condition on an absent signal
  // is still false.
  struct Case {
    RuleCondition condition;
    bool expected;
  };
  // Float equality has a tolerance: 0.50009 equals 0.5 (off by 0.00009), but 0.5 does not equal
  // 0.5002 (off by 0.0002). For keyword.fired, Equals compares trimmed items, so "billing" matches
  // and " billing" does not, while Contains also finds " billing" with its space. In accepts
  // numbers and strings in one list: domain.high scores 0.9, not 0.2, yet matches through "math".
  // A YAML tag does not change how the value under it compares.
  const Case cases[] = {
      {cond("keyword.fired", Op::Equals, YamlValue::boolean(true)), true},
      {cond("keyword.fired", Op::Equals, YamlValue::boolean(true), true), false},
      {cond("keyword.quiet", Op::Equals, YamlValue::boolean(true), true), true},
      {cond("missing.signal", Op::Equals, YamlValue::boolean(true), true), false},
      {cond("embedding.sim", Op::Equals, YamlValue::floating(0.5)), true},
      {cond("embedding.half", Op::Equals, YamlValue::floating(0.5002)), false},
      {cond("embedding.half", Op::GreaterThan, YamlValue::floating(0.5)), false},
      {cond("embedding.half", Op::LessThan, YamlValue::floating(0.5)), false},
      {cond("embedding.half", Op::LessThan, YamlValue::unsigned_integer(1)), true},
      {cond("embedding.half", Op::GreaterThan, YamlValue::integer(-1)), true},
      {cond("latency.fast", Op::LessThan, YamlValue::floating(0.05)), true},
      {cond("latency.none", Op::LessThan, YamlValue::floating(0.05)), true},  // falls back to score
      {cond("latency.bad", Op::LessThan, YamlValue::floating(0.05)), true},   // unparsable: score
      {cond("latency.inf", Op::GreaterThan, YamlValue::floating(1e30)), true},  // "inf" parses
      {cond("keyword.fired", Op::Equals, YamlValue::string("billing")), true},
      {cond("keyword.fired", Op::Contains, YamlValue::string("bill")), true},
      {cond("keyword.fired", Op::Contains, YamlValue::string(" billing")), true},
      {cond("keyword.fired", Op::Equals, YamlValue::string(" billing")), false},
      {cond("domain.topic", Op::Equals, YamlValue::string("math")), true},
      {cond("domain.topic", Op::Equals, YamlValue::string("Math")), false},
      {cond("domain.topic", Op::Equals, YamlValue::string("other")), true},
      {cond("domain.topic", Op::Contains, YamlValue::string("phys")), true},
      {cond("domain.topic", Op::In, seq({YamlValue::floating(0.2), YamlValue::string("math")})),
       true},
      {cond("domain.high", Op::In, seq({YamlValue::floating(0.2), YamlValue::string("math")})),
       true},
      {cond("domain.high", Op::In, seq({YamlValue::floating(0.2), YamlValue::string("bio")})),
       false},
      {cond("language.lang", Op::Equals, YamlValue::string("en")), true},
      {cond("language.lang", Op::Contains, YamlValue::string("e")), true},
      {cond("language.lang", Op::In, seq({YamlValue::string("fr"), YamlValue::string("en")})),
       true},
      {cond("embedding.sim", Op::Equals, YamlValue::string("anything")), false},
      {cond("embedding.sim", Op::Contains, YamlValue::string("")), false},
      {cond("embedding.sim", Op::In, YamlValue::mapping()), false},
      {cond("embedding.sim", Op::In, YamlValue::floating(0.5)), false},
      {cond("embedding.sim", Op::GreaterThan, YamlValue::string("0.1")), false},
      {cond("embedding.sim", Op::Equals, YamlValue::null()), false},
      {cond("embedding.sim", Op::Equals, YamlValue::tagged("!num", YamlValue::floating(0.5))),
       true},
      {cond("domain.topic", Op::In, seq({YamlValue::tagged("!x", YamlValue::floating(0.2))})),
       true},
  };
  for (const auto& tc : cases) {
    // The rows have no names, so a failure prints the signal and the operator to help find the
    // row.
    EXPECT_EQ(condition_matches(tc.condition, c.results), tc.expected)
        << tc.condition.signal << " " << display_name(tc.condition.operator_);
  }
}

// "a," splits into "a" and an empty item, so the empty string counts as equal to one of them.
TEST(StringEqualsForSignalTest, SplitsKeepEmptyItems) {
  std::map<std::string, std::string> keyword{{"matches", "a,"}};
  EXPECT_TRUE(string_equals_for_signal("keyword.k", keyword, ""));
  EXPECT_TRUE(string_equals_for_signal("keyword.k", keyword, "a"));
  // Without a matches entry there are no items to compare with. The next line shows that the same
  // entry is ignored under a preference name.
  EXPECT_FALSE(string_equals_for_signal("keyword.k", {}, "a"));
  EXPECT_FALSE(string_equals_for_signal("preference.p", {{"matches", "a"}}, "a"));
}

RoutingRule rule(std::string name, LogicOperator op, std::vector<RuleCondition> conditions,
                 std::uint32_t priority = 0) {
  RoutingRule r;
  r.name = std::move(name);
  r.operator_ = op;
  r.conditions = std::move(conditions);
  r.priority = priority;
  return r;
}

TEST(RuleMatchesTest, LogicOperators) {
  const auto c = collection();
  const auto fired = cond("keyword.fired", ConditionOperator::Equals, YamlValue::boolean(true));
  const auto quiet = cond("keyword.quiet", ConditionOperator::Equals, YamlValue::boolean(true));
  // This condition is false, not true: negation does not turn an absent signal into a match.
  const auto missing_negated =
      cond("nothing.here", ConditionOperator::Equals, YamlValue::boolean(true), true);
  // With no conditions, And and Nor hold because nothing contradicts them, while Or fails because
  // nothing satisfies it.
  EXPECT_TRUE(rule_matches(rule("r", LogicOperator::And, {}), c));
  EXPECT_TRUE(rule_matches(rule("r", LogicOperator::Nor, {}), c));
  EXPECT_FALSE(rule_matches(rule("r", LogicOperator::Or, {}), c));
  // The fired condition holds, but the negated one on the absent signal is false and so fails the
  // And. The same false value is what lets the Nor below succeed.
  EXPECT_FALSE(rule_matches(rule("r", LogicOperator::And, {fired, missing_negated}), c));
  EXPECT_TRUE(rule_matches(rule("r", LogicOperator::Nor, {quiet, missing_negated}), c));
  EXPECT_TRUE(rule_matches(rule("r", LogicOperator::Or, {quiet, fired}), c));
  EXPECT_FALSE(rule_matches(rule("r", LogicOperator::Nor, {quiet, fired}), c));
}

TEST(FindFirstMatchTest, FirstMatchingRuleInGivenOrder) {
  const auto c = collection();
  const auto fired = cond("keyword.fired", ConditionOperator::Equals, YamlValue::boolean(true));
  // The first rule can't match, as an Or without conditions is false. The other two both match, so
  // only their position in the list decides, all three having the same priority.
  std::vector<RoutingRule> rules{rule("never", LogicOperator::Or, {}),
                                 rule("first", LogicOperator::And, {fired}),
                                 rule("second", LogicOperator::And, {fired})};
  const auto* found = find_first_match_in_ordered(rules, c);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "first");
  // The list is a temporary here, so the result is only compared with null and not read through.
  EXPECT_EQ(find_first_match_in_ordered({rules[0]}, c), nullptr);
}

}  // namespace
}  // namespace plovrek::routing::rule_matcher
