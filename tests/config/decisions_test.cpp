/*
 * Tests the translation of the decisions and providers form of a configuration into the native
 * rules, models and defaults. The early tests work on YAML trees, first for a single decision,
 * then for a whole document, and compare them with an expected tree written as YAML. Operator
 * checks come next, where the source text serves to find the position of a bad word. The last
 * tests run fixtures through parse_config_with_path, which joins these steps and yields typed
 * rules or a rendered error.
 */
#include "config/decisions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/parser.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config::parser {
namespace {

using utils::yaml::YamlValue;

// A text that doesn't parse marks the test as failed but still returns an empty value, so the
// caller needs no check of its own.
YamlValue yaml(const std::string& text) {
  auto parsed = utils::yaml::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : YamlValue();
}

// Same structure, same key order, same scalar kinds (tags disregarded).
::testing::AssertionResult same_tree(const YamlValue& actual, const std::string& expected) {
  // The JSON form serves only the failure message. When the conversion itself fails, its error
  // text is printed instead.
  auto json = utils::yaml::to_json(actual);
  if (utils::yaml::equal_ignoring_tags(actual, yaml(expected)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << (json ? json->dump() : json.error()) << ", expected " << expected;
}

TEST(DecisionConversion, Table) {
  // Each row pairs a decision with the whole rule expected from it, so a key that appears or
  // vanishes unexpectedly fails the row.
  struct Row {
    const char* decision;
    const char* rule;
  };
  // The first usable model reference becomes primary_model and the rest become fallback_models:
  // [a, b, c] gives a, then [b, c]. With none the primary is "default". References without a text
  // model, such as {model: 5} or [c], are dropped, and a mapping with no recognised extra key
  // shrinks to the bare name. A condition without a value gets true under equals, but its own
  // signal name under contains or greater-than. Priorities of -5, 2.5 and '7' all become 0.
  const Row rows[] = {
      {"{name: r, modelRefs: [a, b, c]}",
       "{name: r, priority: 0, operator: AND, action: {primary_model: a, strategy: fallback, "
       "fallback_models: [b, c], model_refs: [a, b, c]}}"},
      {"{name: r, description: d}",
       "{name: r, description: d, priority: 0, operator: AND, action: {primary_model: default, "
       "strategy: fallback, fallback_models: [], model_refs: []}}"},
      {"{modelRefs: [{model: 5}, {model: a, use_reasoning: false}, {model: b, x: 1}, [c], c]}",
       "{priority: 0, operator: AND, action: {primary_model: a, strategy: fallback, "
       "fallback_models: [b, c], model_refs: [{model: a, use_reasoning: false}, b, c]}}"},
      {"{modelRefs: [{model: a, reasoning_effort: high, use_reasoning: 'yes'}]}",
       "{priority: 0, operator: AND, action: {primary_model: a, strategy: fallback, "
       "fallback_models: [], model_refs: [{model: a, reasoning_effort: high}]}}"},
      {"{rules: {operator: or, conditions: [{type: domain, name: math, operator: contains}, "
       "{type: domain, name: math, operator: eq}, {type: keyword, name: a.b, value: 3}, "
       "{signal: urgent, operator: GT}, {}, x]}}",
       "{priority: 0, operator: OR, conditions: [{signal: domain.math, operator: contains, value: "
       "domain.math}, {signal: domain.math, operator: equals, value: true}, {signal: a.b, "
       "operator: equals, value: 3}, {signal: urgent, operator: greater-than, value: urgent}, "
       "{signal: unknown, operator: equals, value: true}], action: {primary_model: default, "
       "strategy: fallback, fallback_models: [], model_refs: []}}"},
      {"{priority: -5, rules: {conditions: [x]}}",
       "{priority: 0, operator: AND, action: {primary_model: default, strategy: fallback, "
       "fallback_models: [], model_refs: []}}"},
      {"{priority: 2.5, rules: [x]}",
       "{priority: 0, operator: AND, action: {primary_model: default, strategy: fallback, "
       "fallback_models: [], model_refs: []}}"},
      {"{priority: '7', plugins: [{type: pii}], algorithm: [ratings, {}]}",
       "{priority: 0, operator: AND, action: {primary_model: default, strategy: fallback, "
       "fallback_models: [], model_refs: []}, plugins: [{type: pii}]}"},
      {"{priority: 3, algorithm: {type: ratings, ratings: {}}, name: 5}",
       "{priority: 3, operator: AND, action: {primary_model: default, strategy: fallback, "
       "fallback_models: [], model_refs: [], algorithm: {type: ratings, ratings: {}}}}"},
      // Tags are looked through everywhere the conversion reads.
      {"!d {name: !n r, priority: !p 4, rules: !r {operator: !o or, conditions: !c [!x {type: !t "
       "keyword, name: u, operator: !o Greater-Than, value: !v 1}]}, modelRefs: !m [!s a, !m "
       "{model: !s b, use_reasoning: !b true}], algorithm: !t {type: ratings, ratings: {}}}",
       "{name: r, priority: 4, operator: OR, conditions: [{signal: keyword.u, operator: "
       "greater-than, value: 1}], action: {primary_model: a, strategy: fallback, fallback_models: "
       "[b], model_refs: [a, {model: b, use_reasoning: true}], algorithm: {type: ratings, "
       "ratings: {}}}}"},
  };
  // The has_value check is fatal because the next line dereferences the rule.
  for (const Row& row : rows) {
    auto rule = convert_decision_to_rule(yaml(row.decision));
    ASSERT_TRUE(rule.has_value()) << row.decision;
    EXPECT_TRUE(same_tree(*rule, row.rule)) << row.decision;
  }
  // Something that isn't a mapping gives no rule at all, while an empty condition mapping inside a
  // decision still gives one with the signal "unknown". List handling in the rewrite relies on
  // this difference to skip stray entries.
  EXPECT_FALSE(convert_decision_to_rule(yaml("just a string")).has_value());
  EXPECT_FALSE(convert_decision_to_rule(yaml("[a]")).has_value());
}

// Parts that the conversion reads, such as names and operators, lose their tags; parts it passes
// through keep them. same_tree disregards tags, so these checks have to ask the nodes directly.
TEST(DecisionConversion, CopiesTagsOnlyWhereValuesAreNotRead) {
  auto rule = convert_decision_to_rule(
      yaml("{rules: {conditions: [{name: x, value: !v [1]}]}, plugins: !p [a], algorithm: !t "
           "{type: !k ratings}}"));
  ASSERT_TRUE(rule.has_value());
  EXPECT_TRUE(rule->find("conditions")->items()[0].find("value")->is_tagged());
  EXPECT_TRUE(rule->find("plugins")->is_tagged());
  const YamlValue* algorithm = rule->find("action")->find("algorithm");
  ASSERT_NE(algorithm, nullptr);
  EXPECT_FALSE(algorithm->is_tagged());
  EXPECT_TRUE(algorithm->find("type")->is_tagged());  // only the outer tag is dropped
}

// Applies the rewrite to a whole document, where convert_decision_to_rule sees only one decision.
YamlValue normalized(const std::string& text) { return normalize_config_value(yaml(text)); }

TEST(DecisionRewrite, ProvidersAndDecisionsReplaceNativeKeys) {
  // The new list takes the place of models, ahead of version, and providers itself stays in the
  // document.
  EXPECT_TRUE(same_tree(
      normalized("models: [{name: native}]\nversion: x\nproviders: {models: [{name: p}]}"),
      "{models: [{name: p}], version: x, providers: {models: [{name: p}]}}"));
  // A null defaults is replaced by a fresh mapping. In the next case an existing mapping keeps its
  // other keys, so request_timeout_ms survives while default_model changes from a to b.
  EXPECT_TRUE(same_tree(normalized("defaults: ~\nproviders: {default_model: small}"),
                        "{defaults: {default_model: small}, providers: {default_model: small}}"));
  EXPECT_TRUE(same_tree(normalized("defaults: {default_model: a, request_timeout_ms: 5}\n"
                                   "providers: {default_model: b}"),
                        "{defaults: {default_model: b, request_timeout_ms: 5}, providers: "
                        "{default_model: b}}"));
  // With no defaults key to fill, one is added at the end, after providers.
  EXPECT_TRUE(same_tree(normalized("providers: {default_model: b}"),
                        "{providers: {default_model: b}, defaults: {default_model: b}}"));
  EXPECT_TRUE(
      same_tree(normalized("providers: [x]\nmodels: [a]"), "{providers: [x], models: [a]}"));
}

TEST(DecisionRewrite, DecisionsReplaceRulesOnlyWhenOneConverts) {
  // None of these decisions values yields a rule: an empty list, a mapping in place of a list,
  // plain words and null. The native rules therefore stay, but the decisions key is removed in
  // each case, as the expected text shows.
  const char* kept[] = {
      "rules: [native]\ndecisions: []",
      "rules: [native]\ndecisions: {name: r}",
      "rules: [native]\ndecisions: [a, b]",
      "rules: [native]\ndecisions: ~",
  };
  for (const char* text : kept)
    EXPECT_TRUE(same_tree(normalized(text), "{rules: [native]}")) << text;

  // One convertible entry is enough to replace the native list. The stray x is dropped, so the new
  // list has one rule, and with decisions gone two keys remain.
  const YamlValue replaced = normalized("rules: [native]\nversion: v\ndecisions: [x, {name: r}]");
  ASSERT_EQ(replaced.entries().size(), 2u);
  EXPECT_EQ(replaced.entries()[0].key.text(), "rules");  // replaced in place
  EXPECT_EQ(replaced.find("rules")->items().size(), 1u);
  // Without a native rules key there is no place to reuse, so the converted list goes to the end.
  const YamlValue appended = normalized("version: v\ndecisions: [{name: r}]");
  EXPECT_EQ(appended.entries().back().key.text(), "rules");
  // A document that isn't a mapping comes back unchanged.
  EXPECT_TRUE(same_tree(normalized("hello"), "hello"));
}

TEST(DecisionOperators, CheckedAgainstTheText) {
  struct Row {
    std::string text;
    std::string message;
    std::optional<error::Location> at;
  };
  const std::vector<Row> rows = {
      {"decisions:\n  - rules:\n      operator: XOR\n",
       "Decision rules operator 'XOR' must be AND, OR, or NOR", error::Location{3, 17}},
      {"decisions:\n  - rules:\n      conditions:\n        - operator: neq\n",
       "Decision condition operator 'neq' is not supported", error::Location{4, 21}},
      // Located inside the word "operator" of the first line that holds both.
      {"decisions:\n  - rules:\n      operator: op\n",
       "Decision rules operator 'op' must be AND, OR, or NOR", error::Location{3, 7}},
      {"decisions:\n  - rules: {conditions: [{operator: \"\"}]}\n",
       "Decision condition operator '' is not supported", error::Location{2, 1}},
      // Written with an escape, the operator never occurs literally: no location.
      {"decisions:\n  - rules:\n      operator: \"X\\x4FR\"\n",
       "Decision rules operator 'XOR' must be AND, OR, or NOR", std::nullopt},
      {"decisions:\n  - rules: !r\n      operator: !t xor\n",
       "Decision rules operator 'xor' must be AND, OR, or NOR", error::Location{3, 20}},
      {"decisions: !d\n  - !e {rules: {conditions: [!c {operator: !o is}]}}\n",
       "Decision condition operator 'is' is not supported", error::Location{2, 47}},
  };
  for (const Row& row : rows) {
    auto tree = yaml(row.text);
    // The text must be the one the tree was parsed from, since the location is looked up in it.
    // "F" is merely carried into the error and needn't exist as a file.
    auto checked = validate_decision_operators(tree, "F", row.text);
    ASSERT_FALSE(checked.has_value()) << row.text;
    EXPECT_EQ(checked.error().kind(), error::library::ErrorKind::Validation);
    EXPECT_EQ(checked.error().message(), row.message) << row.text;
    EXPECT_EQ(checked.error().location(), row.at) << row.text;
    EXPECT_EQ(checked.error().file_path(), "F");
  }
  // Case doesn't matter, and an operator that isn't text, such as 5 or 7, is passed over. So are
  // entries and rules of the wrong shape, a decisions value that is a mapping, and operators under
  // native rules, which this check doesn't look at.
  const char* accepted[] = {
      "decisions:\n  - rules: {operator: and, conditions: [{operator: Greater-Than}, {operator: "
      "IN}, {operator: 5}, x]}\n",
      "decisions:\n  - rules: {operator: 7}\n  - rules: [x]\n  - x\n",
      "decisions: {rules: {operator: xor}}\n",
      "rules: [{operator: xor}]\n",
  };
  for (const char* text : accepted) {
    EXPECT_TRUE(validate_decision_operators(yaml(text), "F", text).has_value()) << text;
  }
}

TEST(DecisionOperators, TaggedOperatorConvertsLikeAPlainOne) {
  // Goes through the full loader, so the tagged operator has to pass the check and then survive
  // conversion. Reading it as absent would give the default And.
  auto loaded = parse_config_with_path(
      "decisions:\n  - name: r\n    rules: {operator: !x or, conditions: [{type: keyword, name: "
      "u}]}\n",
      std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->rules[0].operator_, schema::LogicOperator::Or);
}

TEST(DecisionLoading, FixturesInTheDecisionsForm) {
  const std::string dec = testing::read_config_fixture("dec.yaml");
  auto loaded = parse_config_with_path(dec, "tests/fixtures/config/dec.yaml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->models.size(), 2u);
  EXPECT_EQ(loaded->defaults.default_model, "small");
  ASSERT_EQ(loaded->rules.size(), 1u);
  // The expected rule shows the conversion carried through to typed fields: the strategy is
  // Fallback, large is the primary model and small the only fallback.
  const schema::RoutingRule& rule = loaded->rules[0];
  EXPECT_EQ(rule.operator_, schema::LogicOperator::And);
  EXPECT_EQ(rule.conditions[0].signal, "keyword.urgent");
  EXPECT_EQ(rule.action.strategy, schema::RoutingStrategy::Fallback);
  EXPECT_EQ(rule.action.primary_model, "large");
  EXPECT_EQ(rule.action.fallback_models, std::vector<std::string>{"small"});

  struct Row {
    const char* fixture;
    const char* line;
  };
  const Row rows[] = {
      {"dec-xor.yaml",
       "Error (code: 1): tests/fixtures/config/dec-xor.yaml:16:17: Validation error: Decision "
       "rules operator 'XOR' must be AND, OR, or NOR"},
      {"dec-neq.yaml",
       "Error (code: 1): tests/fixtures/config/dec-neq.yaml:20:21: Validation error: Decision "
       "condition operator 'neq' is not supported"},
  };
  // With both a path and a location known, the rendered line starts with path, line and column, as
  // in "dec-xor.yaml:16:17". The path is only a label here, because the text is read separately.
  for (const Row& row : rows) {
    auto failed = parse_config_with_path(testing::read_config_fixture(row.fixture),
                                         std::string("tests/fixtures/config/") + row.fixture);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(testing::rendered_validate_error(failed.error()), row.line);
  }

  // The four spaces make the added key part of the last decision, so the fixture has to end inside
  // one. The expected error is about the missing field, which shows that the tag on algorithm was
  // dropped and its type was read.
  auto tagged = parse_config_with_path(dec + "    algorithm: !t {type: confidence}\n", "F");
  ASSERT_FALSE(tagged.has_value());
  EXPECT_EQ(testing::rendered_validate_error(tagged.error()),
            "Error (code: 1): F: Parse error: missing field `confidence`");
}

// Location and path are independent parts of the error. The position 16:17 is still found from the
// text, but the rendered line leaves it out when there is no path and shows the command's context
// message instead.
TEST(DecisionLoading, WithoutAPathTheOperatorIsStillLocated) {
  auto failed = parse_config_with_path(testing::read_config_fixture("dec-xor.yaml"), std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().file_path().has_value());
  EXPECT_EQ(failed.error().location(), (error::Location{16, 17}));
  EXPECT_EQ(testing::rendered_validate_error(failed.error()),
            "Error (code: 1): Failed to execute validate command: Validation error: Decision rules "
            "operator 'XOR' must be AND, OR, or NOR");
}

}  // namespace
}  // namespace plovrek::config::parser
