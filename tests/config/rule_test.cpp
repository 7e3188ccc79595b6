/*
 * Feeds short YAML documents through the configuration loader and checks how routing rules and
 * their actions, conditions, plugins, model references and algorithms decode. Cases typically
 * start from rule(), which wraps an action in a document with one rule. The text then goes to
 * load_message, whose result is compared with an expected message, or to parsed_config, whose
 * records are inspected field by field. Messages are compared whole, so both the wording and the
 * choice of which problem is reported first are fixed here. The enumeration loops also tie the
 * order of the spelling tables to the numeric values of the enumerators.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "config/parser.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config::schema {
namespace {

using testing::load_message;
using testing::parsed_config;

// A rule named r with priority 1 and the given action and extra keys.
std::string rule(const std::string& action, const std::string& extra = "") {
  // Both arguments are pasted in as raw YAML flow text, so their braces and brackets must balance.
  // The comma is added only for non-empty extra text: rule("{}") gives `rules: [{name: r,
  // priority: 1, action: {}}]`, while an extra of `operator: or` lands after the action in the
  // same mapping.
  return "rules: [{name: r, priority: 1, action: " + action + (extra.empty() ? "" : ", " + extra) +
         "}]";
}

// Holds just the two keys an action can't do without, so a test of another rule key isn't stopped
// by an incomplete action.
const std::string kAction = "{strategy: default, primary_model: m}";

// Loads a rule with this action and returns a copy of the decoded action.
RuleAction action_of(const std::string& action) {
  Config c = parsed_config(rule(action));
  // With no rules decoded, a default-constructed action is returned, because front() on an empty
  // list is undefined behaviour.
  return c.rules.empty() ? RuleAction{} : c.rules.front().action;
}

struct Row {
  std::string yaml;
  std::string message;
};

// A mismatch doesn't stop the loop, so one run shows all failing rows, each labelled with its
// YAML.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(load_message(row.yaml), row.message) << row.yaml;
}

// When several keys are missing, the first in a fixed order is named: `{}` lacks name, priority
// and action but reports `name`. The same holds further down, where an empty condition reports
// `signal` before `value`. A null where a rule or an action is expected acts like an empty
// mapping, so `~` and `{}` give the same message.
TEST(RuleDecoding, RequiredKeysInDeclarationOrder) {
  expect_rows({
      {"rules: [~]", "missing field `name`"},
      {"rules: [{}]", "missing field `name`"},
      {"rules: [{name: r}]", "missing field `priority`"},
      {"rules: [{name: r, priority: 1}]", "missing field `action`"},
      {rule("{}"), "missing field `strategy`"},
      {rule("~"), "missing field `strategy`"},
      {rule("{strategy: default}"), "missing field `primary_model`"},
      {rule(kAction, "conditions: [{}]"), "missing field `signal`"},
      {rule(kAction, "conditions: [{signal: keyword.a}]"), "missing field `value`"},
      {rule(kAction, "plugins: [{}]"), "missing field `type`"},
      {rule(kAction, "plugins: [{type: pii}]"), "missing field `configuration`"},
      {rule("{strategy: default, primary_model: m, algorithm: {type: confidence, confidence: {}}}"),
       "missing field `threshold`"},
      {rule("{strategy: default, primary_model: m, algorithm: {type: confidence, confidence: "
            "{threshold: 1, hybrid_weights: {margin_weight: 0.5}}}}"),
       "missing field `logprob_weight`"},
      {rule("{strategy: default, primary_model: m, model_refs: [{use_reasoning: true}]}"),
       "missing field `model`"},
  });
}

// Values aren't converted to fit: `10.0` is refused as a u32 although it is whole, and so is the
// quoted '10'. A negative integer has the right kind but the wrong range, hence "invalid value"
// rather than "invalid type". The `action: {}` in these rows is itself incomplete, so they also
// show that a bad priority is reported ahead of a missing strategy.
TEST(RuleDecoding, TypesAndShapes) {
  // A model reference that is null, a sequence or a tagged scalar gets one message naming both
  // accepted forms. A mapping whose model is the number 5 is treated as having no model at all,
  // which is why that row reports a missing field and not a type error.
  expect_rows({
      {"rules: [{name: r, priority: 10.0, action: {}}]",
       "invalid type: floating point `10.0`, expected u32"},
      {"rules: [{name: r, priority: '10', action: {}}]",
       "invalid type: string \"10\", expected u32"},
      {"rules: [{name: r, priority: -1, action: {}}]", "invalid value: integer `-1`, expected u32"},
      {"rules: {name: r}", "invalid type: map, expected a sequence"},
      {"rules: [5]", "invalid type: integer `5`, expected struct RoutingRule"},
      {rule("[]"), "invalid type: sequence, expected struct RuleAction"},
      {rule(kAction, "conditions: [x]"),
       "invalid type: string \"x\", expected struct RuleCondition"},
      {rule(kAction, "plugins: [x]"), "invalid type: string \"x\", expected struct PluginConfig"},
      {rule("{strategy: default, primary_model: 5}"),
       "invalid type: integer `5`, expected a string"},
      {rule("{strategy: default, primary_model: m, fallback_models: m2}"),
       "invalid type: string \"m2\", expected a sequence"},
      {rule(kAction, "conditions: [{signal: a, value: 1, negate: 'true'}]"),
       "invalid type: string \"true\", expected a boolean"},
      {rule("{strategy: default, primary_model: m, model_refs: [~]}"),
       "model_ref must be a string or mapping"},
      {rule("{strategy: default, primary_model: m, model_refs: [[a]]}"),
       "model_ref must be a string or mapping"},
      {rule("{strategy: default, primary_model: m, model_refs: [!t a]}"),
       "model_ref must be a string or mapping"},
      {rule("{strategy: default, primary_model: m, model_refs: [{model: 5}]}"),
       "missing field `model`"},
  });
}

// Spellings match exactly, including case and the choice between hyphen and underscore:
// `semantic-cache` and `system_prompt` are right, `semantic_cache` and `system-prompt` are not.
// After the refusals, the loops go through the spelling tables to check the accepted forms.
TEST(RuleDecoding, EnumerationSpellingsAndRefusals) {
  // The message tails used by several rows are built once, so a change to the accepted spellings
  // touches one string.
  const std::string conditions = "one of `equals`, `contains`, `greater-than`, `less-than`, `in`";
  const std::string plugins =
      "one of `semantic-cache`, `jailbreak`, `pii`, `system_prompt`, `header_mutation`, "
      "`hallucination`, `router_replay`";
  // Non-string input is answered with a request for a tag because a variant may also be written as
  // a YAML tag, as the strategy loop below does.
  const std::string tag = "expected a YAML tag starting with `!`";
  expect_rows({
      {rule(kAction, "operator: or"), "unknown variant `or`, expected one of `AND`, `OR`, `NOR`"},
      {rule(kAction, "operator: And"), "unknown variant `And`, expected one of `AND`, `OR`, `NOR`"},
      {rule(kAction, "operator: ~"), "invalid type: unit value, " + tag},
      {rule(kAction, "conditions: [{signal: a, value: 1, operator: eq}]"),
       "unknown variant `eq`, expected " + conditions},
      {rule(kAction, "conditions: [{signal: a, value: 1, operator: Equals}]"),
       "unknown variant `Equals`, expected " + conditions},
      {rule(kAction, "conditions: [{signal: a, value: 1, operator: 3}]"),
       "invalid type: integer `3`, " + tag},
      {rule("{strategy: Default, primary_model: m}"),
       "unknown variant `Default`, expected one of `parallel`, `fallback`, `default`"},
      {rule("{strategy: 1, primary_model: m}"), "invalid type: integer `1`, " + tag},
      {rule("{strategy: [default], primary_model: m}"), "invalid type: sequence, " + tag},
      {rule(kAction, "plugins: [{type: semantic_cache, configuration: {}}]"),
       "unknown variant `semantic_cache`, expected " + plugins},
      {rule(kAction, "plugins: [{type: system-prompt, configuration: {}}]"),
       "unknown variant `system-prompt`, expected " + plugins},
      {rule(kAction, "plugins: [{type: PII, configuration: {}}]"),
       "unknown variant `PII`, expected " + plugins},
  });

  // Every spelling decodes to its variant, also as a tag on a null value.
  for (std::size_t i = 0; i < kLogicOperatorSpellings.size(); ++i) {
    // The loop index doubles as the expected enumerator value, so the first spelling must belong
    // to the enumerator with value 0 and so on. Reordering either the table or the enum alone
    // breaks this.
    const auto spelling = std::string(kLogicOperatorSpellings[i]);
    EXPECT_EQ(parsed_config(rule(kAction, "operator: " + spelling)).rules[0].operator_,
              static_cast<LogicOperator>(i));
  }
  for (std::size_t i = 0; i < kConditionOperatorSpellings.size(); ++i) {
    const auto spelling = std::string(kConditionOperatorSpellings[i]);
    // The signal and value are fillers, needed because a condition without them is refused before
    // its operator could be checked.
    const Config c = parsed_config(
        rule(kAction, "conditions: [{signal: a, value: 1, operator: " + spelling + "}]"));
    EXPECT_EQ(c.rules[0].conditions[0].operator_, static_cast<ConditionOperator>(i));
  }
  for (std::size_t i = 0; i < kRoutingStrategySpellings.size(); ++i) {
    const auto spelling = std::string(kRoutingStrategySpellings[i]);
    // Block style leaves nothing after the tag on its line, so the tag applies to a null value.
    // The variant is then read from the tag itself.
    EXPECT_EQ(parsed_config("rules:\n  - name: r\n    priority: 1\n    action:\n      strategy: !" +
                            spelling + "\n      primary_model: m\n")
                  .rules[0]
                  .action.strategy,
              static_cast<RoutingStrategy>(i));
  }
  for (std::size_t i = 0; i < kPluginTypeSpellings.size(); ++i) {
    const auto spelling = std::string(kPluginTypeSpellings[i]);
    // An explicit null satisfies the required configuration key and is kept as null, whereas
    // leaving the key out is an error.
    const Config c =
        parsed_config(rule(kAction, "plugins: [{type: " + spelling + ", configuration: ~}]"));
    EXPECT_EQ(static_cast<std::size_t>(c.rules[0].plugins[0].type), i);
    EXPECT_TRUE(c.rules[0].plugins[0].configuration.is_null());
  }
}

// Formatting gives the enumerator names, not the YAML spellings: the operator written `AND` prints
// as "And", and `greater-than` prints as "GreaterThan". Text from here can't be fed back as
// configuration.
TEST(RuleDecoding, DisplayNames) {
  EXPECT_EQ(fmt::format("{} {} {}", LogicOperator::And, LogicOperator::Or, LogicOperator::Nor),
            "And Or Nor");
  EXPECT_EQ(fmt::format("{} {} {} {} {}", ConditionOperator::Equals, ConditionOperator::Contains,
                        ConditionOperator::GreaterThan, ConditionOperator::LessThan,
                        ConditionOperator::In),
            "Equals Contains GreaterThan LessThan In");
  EXPECT_EQ(fmt::format("{} {} {}", RoutingStrategy::Parallel, RoutingStrategy::Fallback,
                        RoutingStrategy::Default),
            "Parallel Fallback Default");
  EXPECT_EQ(debug_optional(std::optional<LogicOperator>(LogicOperator::And)), "Some(And)");
  EXPECT_EQ(debug_optional(std::optional<LogicOperator>()), "None");
}

TEST(RuleDecoding, DefaultsAbsentAndEmpty) {
  // The rule is copied out because the Config is a temporary that dies at the end of this
  // statement.
  const RoutingRule bare = parsed_config(rule(kAction)).rules[0];
  EXPECT_EQ(bare.operator_, LogicOperator::And);
  EXPECT_TRUE(bare.conditions.empty());
  EXPECT_TRUE(bare.plugins.empty());
  EXPECT_FALSE(bare.description.has_value());
  EXPECT_TRUE(bare.action.fallback_models.empty());
  EXPECT_TRUE(bare.action.model_refs.empty());
  EXPECT_FALSE(bare.action.algorithm.has_value());

  // A null for an optional key has the same effect as leaving the key out. The unknown key
  // `modelRefs` is ignored without an error; if it were read as model_refs, the list would hold
  // one entry.
  const RoutingRule nulls =
      parsed_config(rule("{strategy: default, primary_model: m, fallback_models: ~, "
                         "model_refs: ~, algorithm: ~, modelRefs: [x]}",
                         "conditions: ~, plugins: ~, description: ~"))
          .rules[0];
  EXPECT_TRUE(nulls.conditions.empty());
  EXPECT_TRUE(nulls.plugins.empty());
  EXPECT_TRUE(nulls.action.model_refs.empty());  // modelRefs is no alias here
  EXPECT_FALSE(nulls.action.algorithm.has_value());

  // A null negate becomes an empty optional, and the unknown key `type` is skipped. The operator
  // isn't written, so it falls back to Equals.
  const RuleCondition c =
      parsed_config(
          rule(kAction, "conditions: [{signal: keyword.a, value: ~, negate: ~, type: x}]"))
          .rules[0]
          .conditions[0];
  EXPECT_EQ(c.operator_, ConditionOperator::Equals);
  EXPECT_TRUE(c.value.is_null());  // an explicit null is a given value
  EXPECT_FALSE(c.negate.has_value());

  const RuleCondition tagged =
      parsed_config(rule(kAction, "conditions: [{signal: a, value: !v [1, 2]}]"))
          .rules[0]
          .conditions[0];
  ASSERT_TRUE(tagged.value.is_tagged());  // kept with its tag
  EXPECT_TRUE(tagged.value.untagged().is_sequence());
}

// Only the model name is strict. In the second reference 'yes' is a string and 3 is a number, so
// both optional fields are dropped without failing the load. In the third, the tag on `c` is
// stripped and the unknown key `x` is ignored. A bare string is short for a mapping with only a
// model.
TEST(RuleDecoding, ModelReferencesAreLenient) {
  const RuleAction a = action_of(
      "{strategy: default, primary_model: m, model_refs: [a, {model: b, use_reasoning: 'yes', "
      "reasoning_effort: 3}, {model: !t c, use_reasoning: true, reasoning_effort: high, x: 1}]}");
  ASSERT_EQ(a.model_refs.size(), 3u);
  EXPECT_EQ(a.model_refs[0], (ModelRefConfig{"a", std::nullopt, std::nullopt}));
  EXPECT_EQ(a.model_refs[1], (ModelRefConfig{"b", std::nullopt, std::nullopt}));
  EXPECT_EQ(a.model_refs[2], (ModelRefConfig{"c", true, "high"}));
}

// A mapping can be replaced by a sequence at each of three levels: the algorithm as [type,
// payload], the confidence settings as six positions, and the weights as [logprob_weight,
// margin_weight].
TEST(AlgorithmDecoding, FourShapesGiveTheSameAlgorithm) {
  // Positional forms need a value for each place, so the unused optional ones are filled with `~`.
  // In `[1, hybrid, [0.25, 0.75], ~, ~, ~]` the first three become threshold, method and weights.
  // The third shape also carries a `ratings` key, which has no effect when the type is confidence.
  const char* shapes[] = {
      "{type: confidence, confidence: {threshold: 1, confidence_method: hybrid, hybrid_weights: "
      "{logprob_weight: 0.25, margin_weight: 0.75}}}",
      "[confidence, {threshold: 1, confidence_method: hybrid, hybrid_weights: [0.25, 0.75]}]",
      "{type: confidence, confidence: [1, hybrid, [0.25, 0.75], ~, ~, ~], ratings: {}}",
      "[confidence, [1, hybrid, {logprob_weight: 0.25, margin_weight: 0.75}, ~, ~, ~]]",
  };
  for (const char* shape : shapes) {
    const RuleAction a =
        action_of(std::string("{strategy: default, primary_model: m, algorithm: ") + shape + "}");
    ASSERT_TRUE(a.algorithm.has_value()) << shape;
    // get_if gives null when another alternative is held, so the pointer is checked before use.
    const auto* confidence = std::get_if<ConfidenceConfig>(&*a.algorithm);
    ASSERT_NE(confidence, nullptr) << shape;
    // 1, 0.25 and 0.75 are exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(confidence->threshold, 1.0f);
    EXPECT_EQ(confidence->confidence_method, "hybrid");
    ASSERT_TRUE(confidence->hybrid_weights.has_value());
    EXPECT_EQ(confidence->hybrid_weights->logprob_weight, 0.25f);
    EXPECT_EQ(confidence->hybrid_weights->margin_weight, 0.75f);
  }
  const RuleAction ratings =
      action_of("{strategy: default, primary_model: m, algorithm: {type: ratings, ratings: {}}}");
  ASSERT_TRUE(std::holds_alternative<RatingsConfig>(*ratings.algorithm));
  EXPECT_FALSE(std::get<RatingsConfig>(*ratings.algorithm).policy.has_value());
}

// Too few elements are reported with the record's name and full size, too many only with the size:
// a six-place record given `[1]` says length 1 with 6 elements expected. For the outer sequence
// the type isn't counted, so `[ratings]` has length 0 and `[ratings, {}, {}]` has length 2.
TEST(AlgorithmDecoding, ShapeAndLengthErrors) {
  auto with = [](const std::string& algorithm) {
    return rule("{strategy: default, primary_model: m, algorithm: " + algorithm + "}");
  };
  // Algorithms are stricter than other parts of a rule. A tag around the mapping is refused,
  // although a tagged model name is accepted, and a null payload is an error where `{}` would do.
  expect_rows({
      {with("{type: ratings}"), "missing field `ratings`"},
      {with("{confidence: {threshold: 1}}"), "missing field `type`"},
      {with("{type: Confidence}"),
       "unknown variant `Confidence`, expected `confidence` or `ratings`"},
      {with("{type: 1}"), "invalid type: integer `1`, expected variant identifier"},
      {with("[]"), "missing field `type`"},
      {with("[ratings]"),
       "invalid length 0, expected struct variant RoutingAlgorithm::Ratings with 1 element"},
      {with("[confidence]"),
       "invalid length 0, expected struct variant RoutingAlgorithm::Confidence with 1 element"},
      {with("[ratings, {}, {}]"), "invalid length 2, expected 1 element in sequence"},
      {with("ratings"),
       "invalid type: string \"ratings\", expected internally tagged enum RoutingAlgorithm"},
      {with("!t {type: ratings, ratings: {}}"),
       "invalid type: map, expected internally tagged enum RoutingAlgorithm"},
      {with("{type: ratings, ratings: ~}"),
       "invalid type: unit value, expected struct RatingsConfig"},
      {with("{type: ratings, ratings: 5}"),
       "invalid type: integer `5`, expected struct RatingsConfig"},
      {with("[ratings, [lowest]]"),
       "invalid length 1, expected struct RatingsConfig with 3 elements"},
      {with("[ratings, [a, b, 0.5, x]]"), "invalid length 4, expected 3 elements in sequence"},
      {with("[confidence, [1]]"),
       "invalid length 1, expected struct ConfidenceConfig with 6 elements"},
      {with("{type: confidence, confidence: {threshold: 1, hybrid_weights: [0.5]}}"),
       "invalid length 1, expected struct HybridWeightsConfig with 2 elements"},
      {with("{type: confidence, confidence: {threshold: 1, hybrid_weights: x}}"),
       "invalid type: string \"x\", expected struct HybridWeightsConfig"},
      {with("{type: confidence, confidence: {threshold: '1'}}"),
       "invalid type: string \"1\", expected f32"},
  });
}

// Copies are independent: growing the copy's fallback list to two entries leaves the original with
// one.
TEST(RuleActionRecord, PlainConstructorAndCopies) {
  RuleAction built(RoutingStrategy::Fallback, "a", {"b"}, RatingsConfig{}, {{"a", true, "low"}});
  RuleAction copy = built;
  copy.fallback_models.push_back("c");
  EXPECT_EQ(built.fallback_models.size(), 1u);
  EXPECT_EQ(copy.model_refs[0].reasoning_effort, "low");
  EXPECT_TRUE(std::holds_alternative<RatingsConfig>(*copy.algorithm));
}

// Of these configurations only a mapping with a plain boolean false turns the plugin off. A
// missing key, the string 'false', a sequence and a null all leave it on, so a reader must not
// expect loosely written values to disable a plugin.
TEST(PluginRecord, EnabledAsReadersSeeIt) {
  struct Case {
    const char* configuration;
    bool enabled;
  };
  const Case cases[] = {{"{enabled: false}", false},  {"{enabled: !b true}", true},
                        {"{enabled: 'false'}", true}, {"{}", true},
                        {"[enabled]", true},          {"~", true}};
  for (const Case& c : cases) {
    // One operand has to be a std::string, since two character pointers can't be joined with `+`.
    const Config config = parsed_config(rule(
        kAction, std::string("plugins: [{type: pii, configuration: ") + c.configuration + "}]"));
    EXPECT_EQ(plugin_enabled(config.rules[0].plugins[0]), c.enabled) << c.configuration;
  }
}

}  // namespace
}  // namespace plovrek::config::schema
