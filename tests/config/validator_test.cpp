/*
 * Pins down what the configuration validator rejects, the order in which its checks run, and the
 * line and column it reports. Most tests join shared YAML fragments into a document and give
 * expect_outcomes pairs of text and result, the result being "valid" or "line:column: message".
 * Positions come from searching the source text for needles, so an error can point at an earlier
 * line that merely contains the same word. Expected positions therefore depend on the exact line
 * count and indentation of the fragments. The last tests go through load_config with fixture files
 * and call validate_with_source directly.
 */
#include "config/validator/validator.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/loader.hpp"
#include "config/validator/context.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config::validator {
namespace {

constexpr const char* kModels =
    "models:\n"
    "  - name: small\n"
    "    endpoints: [{url: http://s}]\n"
    "  - name: large\n"
    "    endpoints: [{url: http://l}]\n";
constexpr const char* kSignals =
    "signals:\n"
    "  keyword: [{name: urgent, keywords: [x]}]\n";
// Validates only together with a model named small and a keyword signal named urgent, because r1
// refers to both.
constexpr const char* kRules =
    "rules:\n"
    "  - name: r1\n"
    "    priority: 1\n"
    "    conditions: [{signal: keyword.urgent, value: true}]\n"
    "    action: {strategy: default, primary_model: small}\n";

using testing::expect_outcomes;
using testing::validation_outcome;

TEST(ValidationContextLocation, NeedlesAndLines) {
  const ValidationContext ctx("F", std::string("alpha: 1\r\nbeta: é x\r\ngamma\nlast"));
  EXPECT_EQ(ctx.location_for({"gamma", "beta"}), (error::Location{2, 1}));  // earliest line wins
  // Columns count bytes, not characters: "beta: " takes columns 1 to 6, the two UTF-8 bytes of é
  // take 7 and 8, the space 9, so x is at 10. It would be 9 if characters were counted.
  EXPECT_EQ(ctx.location_for({"x", "beta"}), (error::Location{2, 10}));  // list order on the line
  EXPECT_EQ(ctx.location_for({"last"}), (error::Location{4, 1}));        // final line without \n
  EXPECT_EQ(ctx.location_for({"1\r"}), std::nullopt);                    // "\r" is dropped
  EXPECT_EQ(ctx.location_for({"nowhere"}), std::nullopt);
  // When no needle is found, location_for returns nullopt, but validation_error still gives the
  // error a position by falling back to 1:1.
  const auto e = ctx.validation_error("m", {"nowhere"});
  EXPECT_EQ(e.location(), (error::Location{1, 1}));
  EXPECT_EQ(e.file_path(), "F");
  EXPECT_EQ(e.kind(), error::library::ErrorKind::Validation);

  // Without source text there is nothing to search, so every lookup misses and the same 1:1
  // fallback applies. The missing path stays empty instead of becoming an empty string.
  const ValidationContext bare(std::nullopt, std::nullopt);
  EXPECT_EQ(bare.location_for({"a"}), std::nullopt);
  EXPECT_EQ(bare.validation_error("m", {"a"}).location(), (error::Location{1, 1}));
  EXPECT_FALSE(bare.validation_error("m", {"a"}).file_path().has_value());
}

// Counting comes first, then names, then endpoints: the duplicate 'small' row has no endpoints
// either, yet the duplicate is what gets reported. Names are compared exactly as written, so small
// and 'small ' are two different models, while a name of blanks alone counts as empty. The
// providers row shows that models nested under that key are counted too, with the error placed on
// the providers line.
TEST(CoreChecks, Models) {
  auto models = [](const std::string& m) { return m + kSignals + kRules; };
  expect_outcomes({
      {models("models: []\n"), "1:1: At least one model must be declared"},
      {models("models:\n  - name: small\n    endpoints: [{url: http://s}]\n"),
       "1:1: At least two models must be declared"},
      {"rules: []\nproviders:\n  models:\n  - name: small\n",
       "2:1: At least two models must be declared"},
      {models("models:\n  - name: ' '\n  - name: small\n"), "2:5: Model name cannot be empty"},
      {models("models:\n  - name: small\n  - name: small\n"), "2:5: Duplicate model name: 'small'"},
      {models("models:\n  - name: small\n    endpoints: [{url: u}]\n  - name: 'small '\n"
              "    endpoints: [{url: u}]\n"),
       "valid"},
      // The first model's "endpoints:" line locates the second model's fault.
      {models("models:\n  - name: small\n    endpoints: [{url: http://s}]\n  - name: large\n"),
       "3:5: Model 'large' must expose at least one endpoint"},
  });
}

// Everything outside `extra` is valid and `extra` lands inside the model small, so each rejection
// in the rows built by this helper can only come from the added fields.
TEST(CoreChecks, ModelFieldsInOrder) {
  auto with = [](const std::string& extra) {
    return "models:\n"
           "  - name: small\n"
           "    endpoints: [{url: http://s}]\n" +
           extra + "  - name: large\n    endpoints: [{url: http://l}]\n" + kSignals + kRules;
  };
  // Credentials in an endpoint URL must not reach the message, hence user:pw turning into ***.
  // Metadata latency is only refused when it is negative, so .nan passes, whereas a price must
  // also be finite, so .nan and .inf fail. A price of -0.0 passes because it compares equal to
  // zero.
  expect_outcomes({
      {"models:\n  - name: m1\n    endpoints: [{url: ' '}]\n  - name: small\n    endpoints: [{url: "
       "u}]\n" +
           std::string(kSignals) + kRules,
       "2:11: Model 'm1' has endpoint with empty URL"},
      {"models:\n  - name: m1\n    endpoints:\n      - url: http://user:pw@h/v1\n        weight: "
       "0\n"
       "  - name: small\n    endpoints: [{url: u}]\n" +
           std::string(kSignals) + kRules,
       "2:11: Model 'm1' endpoint 'http://***@h/v1' weight must be greater than 0"},
      // Metadata before prices.
      {with("    metadata: {parameter_count: 0}\n    pricing: {completion_per_1m: -1}\n"),
       "2:11: Model 'small' metadata parameter_count must be greater than 0"},
      {with("    metadata: {context_window: 0}\n"),
       "2:11: Model 'small' metadata context_window must be greater than 0"},
      {with("    metadata: {pricing_per_token: ' '}\n"),
       "2:11: Model 'small' metadata pricing_per_token cannot be empty"},
      {with("    metadata: {latency_seconds: -0.5}\n"),
       "2:11: Model 'small' metadata latency_seconds must be non-negative"},
      {with("    metadata: {latency_seconds: .nan}\n    pricing: {prompt_per_1m: -0.0}\n"),
       "valid"},
      {with("    pricing: {prompt_per_1m: -1}\n"),
       "2:11: Model 'small' pricing prompt_per_1m must be a finite non-negative value"},
      {with("    pricing: {cached_prompt_per_1m: .inf}\n"),
       "2:11: Model 'small' pricing cached_prompt_per_1m must be a finite non-negative value"},
      {with("    pricing: {completion_per_1m: .nan}\n"),
       "2:11: Model 'small' pricing completion_per_1m must be a finite non-negative value"},
      {with("    pricing: {cached_completion_per_1m: -2}\n"),
       "2:11: Model 'small' pricing cached_completion_per_1m must be a finite non-negative value"},
  });
}

TEST(CoreChecks, Rules) {
  auto rules = [](const std::string& r) { return std::string(kModels) + kSignals + r; };
  expect_outcomes({
      {rules("rules: []\n"), "8:1: At least one routing rule must be defined"},
      {rules("rules:\n  - {name: ' ', priority: 1, action: {strategy: default, primary_model: "
             "small}}\n"),
       "2:5: Routing rule must have a name"},
      // Priority before conditions; the needle order decides the column on the line.
      {rules("rules:\n  - {name: r9, priority: 0, action: {strategy: default, primary_model: "
             "small}}\n"),
       "9:16: Routing rule 'r9' must have a positive priority"},
      {rules("rules:\n  - {name: r9, priority: 2, action: {strategy: default, primary_model: "
             "small}}\n"),
       "9:12: Routing rule 'r9' must declare at least one condition"},
      {rules("rules:\n  - name: r9\n    priority: 2\n    conditions: [{signal: keyword.urgent, "
             "value: 1}]\n    action: {strategy: default, primary_model: ' '}\n"),
       "9:11: Routing rule 'r9' must declare a primary_model"},
  });
}

TEST(CoreChecks, Signals) {
  auto signals = [](const std::string& s) { return std::string(kModels) + s + kRules; };
  expect_outcomes({
      {signals("signals: {}\n"),
       "6:1: At least one signal type (keyword, embedding, domain, language, latency, preference, "
       "fact_check, user_feedback) must be defined"},
      // "name:" of the first model is found before the signal's own line.
      {signals("signals:\n  keyword: [{name: ' ', keywords: [x]}]\n"),
       "2:5: Keyword signal name cannot be empty"},
      {signals("signals:\n  keyword: [{name: urgent, keywords: []}]\n"),
       "7:20: Keyword signal 'urgent' must include at least one keyword"},
      {signals("signals:\n  keyword:\n    - name: kw\n      keywords: [x, ' ']\n"),
       "8:13: Keyword signal 'kw' keyword at index 1 cannot be empty"},
      // Only a language signal: step 21 passes, the reference pass then fails.
      {signals("signals:\n  language: [{name: en, language: en}]\n"),
       "6:1: Routing rule 'r1' references unknown signal 'keyword.urgent'"},
      {signals("signals:\n  keyword: [{name: urgent, keywords: [x]}]\n  embedding: [{name: ' ', "
               "model: m, threshold: 0.5}]\n"),
       "2:5: Embedding signal name cannot be empty"},
  });
}

// The keyword signal is kept in every row so that r1 still resolves and the rows marked valid can
// pass the reference checks.
TEST(CoreChecks, EmbeddingAndDomainSignals) {
  auto signals = [](const std::string& s) {
    return std::string(kModels) + "signals:\n  keyword: [{name: urgent, keywords: [x]}]\n" + s +
           kRules;
  };
  const std::string e = "  embedding:\n    - name: faq\n";  // lines 8 and 9
  // Both ends of the threshold range are allowed: the rows with 1 and 0 get past that check and
  // fail on a later field. Leaving candidates out is accepted, but an explicit empty list is not,
  // and aggregation_method needs candidates to work on. A domain signal needs at least one of
  // examples, description or mmlu_categories, and a description of blanks does not count.
  expect_outcomes({
      {signals(e + "      model: ' '\n      threshold: 0.5\n"),
       "9:13: Embedding signal 'faq' must include a model identifier"},
      {signals(e + "      model: m\n      threshold: .nan\n"),
       "9:13: Embedding signal 'faq' threshold must be between 0.0 and 1.0"},
      {signals(e + "      model: m\n      threshold: 1.0001\n"),
       "9:13: Embedding signal 'faq' threshold must be between 0.0 and 1.0"},
      {signals(e + "      model: m\n      threshold: 1\n      context_window: 0\n"),
       "9:13: Embedding signal 'faq' context_window must be greater than 0"},
      {signals(e + "      model: m\n      threshold: 0\n      candidates: []\n"),
       "9:13: Embedding signal 'faq' must include at least one candidate"},
      {signals(e + "      model: m\n      threshold: 0\n      candidates: [a, ' ']\n"),
       "9:13: Embedding signal 'faq' candidate at index 1 cannot be empty"},
      {signals(e + "      model: m\n      threshold: 0\n      aggregation_method: avg\n"),
       "9:13: Embedding signal 'faq' aggregation_method requires non-empty candidates"},
      {signals(e + "      model: m\n      threshold: 0\n      candidates: [a]\n      "
                   "aggregation_method: any\n"),
       "valid"},
      {signals("  domain:\n    - name: math\n      description: ' '\n"),
       "9:13: Domain signal 'math' must include examples, description, or mmlu_categories"},
      {signals("  domain:\n    - name: math\n      examples: [a, ' ']\n"),
       "9:13: Domain signal 'math' cannot have empty example phrases"},
      {signals("  domain:\n    - name: math\n      mmlu_categories: [' ']\n"),
       "9:13: Domain signal 'math' mmlu_categories cannot contain empty values"},
      {signals("  domain:\n    - name: math\n      description: d\n      threshold: -0.1\n"),
       "9:13: Domain signal 'math' threshold must be between 0.0 and 1.0"},
  });
}

// A configuration with a keyword signal `urgent`, models small and large, rule r1 using
// `rule_extra` inside the rule and `signals_extra` in the signal catalog.
std::string config_with(const std::string& signals_extra, const std::string& conditions = "",
                        const std::string& action_extra = "", const std::string& extra = "") {
  return std::string(kModels) + "signals:\n  keyword: [{name: urgent, keywords: [x]}]\n" +
         signals_extra +
         "rules:\n"
         "  - name: r1\n"
         "    priority: 1\n" +
         (conditions.empty() ? "    conditions: [{signal: keyword.urgent, value: true}]\n"
                             : conditions) +
         "    action:\n      strategy: default\n      primary_model: small\n" + action_extra +
         extra;
}

TEST(SignalPasses, LanguageAndLatency) {
  // The message lists only the first twenty codes in alphabetical order. Codes beyond it are still
  // accepted, as the zu row shows.
  const std::string codes =
      "Supported codes: af, ak, am, ar, az, be, bg, bn, ca, cs, cy, da, de, el, en, eo, es, et, "
      "fa, fi";
  auto lang = [](const std::string& code) {
    return config_with("  language:\n    - name: lng\n      language: " + code + "\n");
  };
  auto tpot = [](const std::string& value) {
    return config_with("  latency:\n    - name: lat\n" + value);
  };
  // Language codes are trimmed and compared without regard to case, so " EN " passes, but
  // three-letter codes and region suffixes such as zh-CN do not. For latency, a missing max_tpot
  // and .nan share one message, while zero and negative numbers get another; infinity is greater
  // than 0 and passes. The expected 8:3 is the header of the added signal group, which comes
  // before the line with the signal name.
  expect_outcomes({
      {lang("\" EN \""), "valid"},
      {lang("zu"), "valid"},
      {lang("eng"), "8:3: Language signal 'lng' has invalid language code 'eng'. " + codes},
      {lang("zh-CN"), "8:3: Language signal 'lng' has invalid language code 'zh-CN'. " + codes},
      {lang("pt_BR"), "8:3: Language signal 'lng' has invalid language code 'pt_BR'. " + codes},
      {lang("' '"), "8:3: Language signal 'lng' must include a language code"},
      {config_with("  language:\n    - name: ' '\n      language: en\n"),
       "2:5: Language signal name cannot be empty"},
      {tpot(""), "8:3: Latency signal 'lat' must have max_tpot > 0"},
      {tpot("      max_tpot: .nan\n"), "8:3: Latency signal 'lat' must have max_tpot > 0"},
      {tpot("      max_tpot: 0\n"), "8:3: Latency signal 'lat' max_tpot must be greater than 0"},
      {tpot("      max_tpot: -1.5\n"), "8:3: Latency signal 'lat' max_tpot must be greater than 0"},
      {tpot("      max_tpot: .inf\n"), "valid"},
  });
}

// Preference signals are checked before fact check signals, and those before user feedback. A
// preference name may repeat a keyword name, but fact check and user feedback names may not clash
// with certain other signal types. The conflict is tested before the duplicate: two feedback
// signals named urgent are reported as clashing with the keyword signal. Names are compared
// untrimmed, so ' acc' and acc can coexist. All errors land on 2:5, the first "name:" in the text.
TEST(SignalPasses, ClassifierBackedNames) {
  expect_outcomes({
      {config_with("  preference: [{name: ' '}]\n  fact_check: [{name: ' '}]\n"),
       "2:5: Preference signal name cannot be empty"},
      {config_with("  preference: [{name: p1}, {name: p1}]\n"),
       "2:5: Duplicate preference signal name: 'p1'"},
      {config_with("  preference: [{name: urgent}]\n"), "valid"},
      {config_with("  fact_check: [{name: acc}, {name: acc}]\n"),
       "2:5: Duplicate fact check signal name: 'acc'"},
      {config_with("  user_feedback: [{name: acc}]\n  fact_check: [{name: acc}]\n"),
       "2:5: Fact check signal name 'acc' conflicts with existing user_feedback signal"},
      {config_with("  language: [{name: same, language: en}]\n  latency: [{name: same, max_tpot: "
                   "1}]\n  fact_check: [{name: same}]\n"),
       "2:5: Fact check signal name 'same' conflicts with existing latency signal"},
      {config_with("  user_feedback: [{name: urgent}, {name: urgent}]\n"),
       "2:5: User feedback signal name 'urgent' conflicts with existing keyword signal"},
      {config_with("  user_feedback: [{name: uf}, {name: uf}]\n"),
       "2:5: Duplicate user feedback signal name: 'uf'"},
      {config_with("  user_feedback: [{name: ''}]\n"),
       "2:5: User feedback signal name cannot be empty"},
      {config_with("  fact_check: [{name: ' acc'}, {name: acc}]\n"), "valid"},
  });
}

TEST(SignalPasses, References) {
  expect_outcomes({
      {config_with("", "", "", "defaults: {default_model: 'small '}\n"),
       "15:12: Default model 'small ' does not match any configured model"},
      {config_with("", "", "", "defaults: {default_model: small, preference_model: Large}\n"),
       "15:34: Preference model 'Large' does not match any configured model"},
      {config_with("", "", "      fallback_models: [large, huge]\n"),
       "15:7: Routing rule 'r1' references unknown fallback model 'huge'"},
      {config_with("", "", "      model_refs: [large, {model: tiny}]\n"),
       "15:7: Routing rule 'r1' references unknown model 'tiny' in model_refs"},
      {config_with("", "    conditions: [{signal: Keyword.urgent, value: 1}]\n"),
       "6:1: Routing rule 'r1' references unknown signal 'Keyword.urgent'"},
      {config_with("  fact_check: [{name: fc}]\n",
                   "    conditions: [{signal: fact_check.fc, value: 1}]\n"),
       "valid"},
  });
}

TEST(SignalPasses, ConditionValueKinds) {
  auto condition = [](const std::string& c) {
    return config_with("", "    conditions: [" + c + "]\n");
  };
  expect_outcomes({
      {condition("{signal: keyword.urgent, operator: in, value: urgent}"),
       "11:43: Routing rule 'r1' condition 'keyword.urgent' requires array value for 'in'"},
      {condition("{signal: keyword.urgent, operator: in, value: [urgent]}"), "valid"},
      {condition("{signal: keyword.urgent, operator: greater-than, value: '0.5'}"),
       "11:43: Routing rule 'r1' condition 'keyword.urgent' requires numeric value for "
       "'greater-than'"},
      {condition("{signal: keyword.urgent, operator: less-than, value: !n [1]}"),
       "11:43: Routing rule 'r1' condition 'keyword.urgent' requires numeric value for "
       "'less-than'"},
      {condition("{signal: keyword.urgent, operator: greater-than, value: !n 1}"), "valid"},
      {condition("{signal: keyword.urgent, operator: equals, value: [a]}"), "valid"},
  });
}

// Supplies a model reference by default because an algorithm without one is rejected before its
// own settings are looked at.
std::string with_algorithm(const std::string& algorithm, const std::string& refs = "[large]") {
  return config_with("", "",
                     "      model_refs: " + refs + "\n      algorithm: " + algorithm + "\n");
}

TEST(AlgorithmPasses, Messages) {
  const std::string at = "9:11: Routing rule 'r1' ";
  auto confidence = [](const std::string& settings) {
    return with_algorithm("{type: confidence, confidence: {" + settings + "}}");
  };
  auto ratings = [](const std::string& settings) {
    return with_algorithm("{type: ratings, ratings: {" + settings + "}}");
  };
  // Policy, confidence_method and on_error values must match exactly, with no trimming or case
  // folding. Hybrid weights and the hybrid method require each other, and leaving the method out
  // does not count as hybrid. Each weight is range-checked before the sum, so 1.5 and -0.5 fail
  // even though they add up to 1. The sum may miss 1.0 by about 0.001: 0.5 + 0.501 passes, 0.5 +
  // 0.4985 = 0.9985 does not. A .nan threshold or weight passes.
  expect_outcomes({
      {with_algorithm("{type: ratings, ratings: {}}", "[]"),
       at + "with algorithm must have at least one modelRef"},
      {ratings("policy: ' '"), at + "ratings algorithm policy cannot be empty"},
      {ratings("policy: ''"), at + "ratings algorithm policy cannot be empty"},
      {ratings("policy: Highest"), at + "ratings algorithm policy 'Highest' is invalid"},
      {ratings("policy: ' highest'"), at + "ratings algorithm policy ' highest' is invalid"},
      {ratings("policy: prefer_first, on_error: fail"), "valid"},
      {confidence("threshold: 0"), "valid"},
      {confidence("threshold: 1.0"), "valid"},
      {confidence("threshold: .nan"), "valid"},
      {confidence("threshold: 1.0001"),
       at + "confidence algorithm threshold must be in range [0.0, 1.0], got 1.0001"},
      {confidence("threshold: -2"),
       at + "confidence algorithm threshold must be in range [0.0, 1.0], got -2"},
      {confidence("threshold: 0.5, confidence_method: Margin"),
       at + "has unknown confidence_method 'Margin'. Known methods: avg_logprob, margin, hybrid"},
      {confidence("threshold: 0.5, confidence_method: hybrid"),
       at + "uses confidence_method 'hybrid' but hybrid_weights is not specified"},
      {confidence("threshold: 0.5, confidence_method: margin, hybrid_weights: [0.5, 0.5]"),
       at + "has hybrid_weights but confidence_method is not 'hybrid'"},
      {confidence("threshold: 0.5, hybrid_weights: [0.5, 0.5]"),
       at + "has hybrid_weights but confidence_method is not 'hybrid'"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [1.5, -0.5]"),
       at + "hybrid_weights logprob_weight must be in range [0.0, 1.0], got 1.5"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [0.5, -0.5]"),
       at + "hybrid_weights margin_weight must be in range [0.0, 1.0], got -0.5"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [0.6, 0.6]"),
       at + "hybrid_weights must sum to 1.0 (got 1.2)"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [0.5, 0.4985]"),
       at + "hybrid_weights must sum to 1.0 (got 0.9985)"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [0.5, 0.4995]"),
       "valid"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [0.5, 0.501]"),
       "valid"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [0.3, 0.7]"),
       "valid"},
      {confidence("threshold: 0.5, confidence_method: hybrid, hybrid_weights: [.nan, 0.5]"),
       "valid"},
      {confidence("threshold: 0.5, on_error: Skip"),
       at + "has unknown on_error value 'Skip'. Known values: skip, fail"},
      {ratings("on_error: later"),
       at + "has unknown on_error value 'later'. Known values: skip, fail"},
  });
}

TEST(AlgorithmPasses, EachPassWalksEveryRuleFirst) {
  const std::string text = std::string(kModels) + kSignals +
                           "rules:\n"
                           "  - name: first\n"
                           "    priority: 1\n"
                           "    conditions: [{signal: keyword.urgent, value: true}]\n"
                           "    action: {strategy: default, primary_model: small, model_refs: "
                           "[small], algorithm: {type: ratings, ratings: {on_error: bad}}}\n"
                           "  - name: second\n"
                           "    priority: 1\n"
                           "    conditions: [{signal: keyword.urgent, value: true}]\n"
                           "    action: {strategy: default, primary_model: small, algorithm: "
                           "{type: ratings, ratings: {}}}\n";
  EXPECT_EQ(validation_outcome(text),
            "13:11: Routing rule 'second' with algorithm must have at least one modelRef");
}

TEST(ReasoningPasses, FamiliesAndEfforts) {
  auto family = [](const std::string& f) {
    return "models:\n  - name: small\n    endpoints: [{url: u}]\n    reasoning_family: " + f +
           "\n  - name: large\n    endpoints: [{url: u}]\n" + kSignals + kRules;
  };
  auto effort = [](const std::string& refs) {
    return config_with("", "", "      model_refs: " + refs + "\n");
  };
  expect_outcomes({
      {family("reasoning_effort"), "valid"},
      {family("{type: chat_template_kwargs, parameter: anything}"), "valid"},
      {family("REASONING_EFFORT"),
       "2:11: Model 'small' has unknown reasoning_family type 'REASONING_EFFORT'. Known types: "
       "reasoning_effort, chat_template_kwargs"},
      {effort("[{model: large, reasoning_effort: high}, small]"), "valid"},
      {effort("[{model: large, use_reasoning: false, reasoning_effort: Medium}]"),
       "4:11: Routing rule 'r1' model ref 'large' has invalid reasoning_effort 'Medium'. Valid "
       "values: low, medium, high"},
      {effort("[{model: large, reasoning_effort: 'low '}]"),
       "4:11: Routing rule 'r1' model ref 'large' has invalid reasoning_effort 'low '. Valid "
       "values: low, medium, high"},
      {effort("[{model: large, reasoning_effort: ''}]"),
       "4:11: Routing rule 'r1' model ref 'large' has invalid reasoning_effort ''. Valid values: "
       "low, medium, high"},
  });
}

TEST(ValidateFixtures, DoneWhenLines) {
  struct Row {
    const char* fixture;
    const char* line;
  };
  const Row rows[] = {
      {"one-model.yaml",
       "one-model.yaml:2:1: Validation error: At least two models must be declared"},
      {"dup-model.yaml", "dup-model.yaml:3:5: Validation error: Duplicate model name: 'small'"},
      {"weight0.yaml",
       "weight0.yaml:3:11: Validation error: Model 'small' endpoint "
       "'http://***@127.0.0.1:9/v1/chat/completions' weight must be greater than 0"},
      {"unknown-signal.yaml",
       "unknown-signal.yaml:9:1: Validation error: Routing rule 'r1' references unknown signal "
       "'keyword.Urgent'"},
      {"bad-lang.yaml",
       "bad-lang.yaml:13:3: Validation error: Language signal 'lang' has invalid language code "
       "'eng'. Supported codes: af, ak, am, ar, az, be, bg, bn, ca, cs, cy, da, de, el, en, eo, "
       "es, "
       "et, fa, fi"},
      {"hybrid.yaml",
       "hybrid.yaml:14:11: Validation error: Routing rule 'r1' hybrid_weights must sum to 1.0 (got "
       "1.2)"},
  };
  // The path handed to load_config is the one printed in front of the position, so it must agree
  // with the prefix in the expected text. ASSERT_FALSE leaves the test at once if a fixture loads,
  // since error() may only be read after a failure.
  for (const Row& row : rows) {
    const std::string path = std::string("tests/fixtures/config/") + row.fixture;
    auto loaded = load_config(testing::read_config_fixture(row.fixture), path);
    ASSERT_FALSE(loaded.has_value()) << row.fixture;
    EXPECT_EQ(testing::rendered_validate_error(loaded.error()),
              "Error (code: 1): tests/fixtures/config/" + std::string(row.line));
  }
  // Counterpart to the rows above: these fixtures have to load without any error, which guards
  // against checks that become too strict.
  for (const char* fixture : {"ok.yaml", "dec.yaml", "forms.yaml"}) {
    auto loaded = load_config(testing::read_config_fixture(fixture), fixture);
    EXPECT_TRUE(loaded.has_value()) << fixture << ": " << (loaded ? "" : loaded.error().message());
  }
}

TEST(ValidateWithSource, NoSourceAndNoPath) {
  auto config = parser::parse_config_with_path("models: []\n", std::nullopt);
  ASSERT_TRUE(config.has_value());
  // Parsing alone accepts an empty model list; only validation rejects it. With neither text nor
  // path given, the error still carries the 1:1 fallback position and no path.
  auto checked = validate_with_source(*config, std::nullopt, std::nullopt);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().location(), (error::Location{1, 1}));
  EXPECT_FALSE(checked.error().file_path().has_value());
}

}  // namespace
}  // namespace plovrek::config::validator
