/*
 * Checks loading from YAML text to the line a failed validate command prints. Syntax errors must
 * carry file, line and column, decoding errors the file alone. Many cases start from the ok.yaml
 * fixture and either append a top-level section or swap one numbered line through with_change, so
 * they depend on that fixture's line layout and on which sections it already has.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/parser.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config::parser {
namespace {

using testing::read_config_fixture;
using testing::rendered_validate_error;

// The path only labels the error, since the text is passed in separately. Text that loads gives
// "valid", which matches no expected error line, so a case that stops failing shows up as a plain
// mismatch.
std::string rendered(const std::string& fixture_text, const std::string& path) {
  auto loaded = parse_config_with_path(fixture_text, path);
  if (loaded) return "valid";
  return rendered_validate_error(loaded.error());
}

TEST(ConfigLoader, OkFixtureLoads) {
  auto loaded = parse_config_with_path(read_config_fixture("ok.yaml"), "ok.yaml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->version, "v0.1");
}

// The fixtures are opened below the source directory, but the relative path is what gets passed as
// the label, so the expected lines do not depend on where the tree is checked out. For the
// unclosed list, the position is where parsing gave up (13:1), and the message itself names where
// the list began.
TEST(ConfigLoader, SyntaxErrorsAreLocated) {
  struct Case {
    const char* fixture;
    const char* line;
  };
  const Case cases[] = {
      {"bad-syntax.yaml",
       "Error (code: 1): tests/fixtures/config/bad-syntax.yaml:3:16: Parse error: mapping values "
       "are not allowed in this context"},
      {"bad-flow.yaml",
       "Error (code: 1): tests/fixtures/config/bad-flow.yaml:13:1: Parse error: did not find "
       "expected ',' or ']' while parsing a flow sequence started at line 12 column 17"},
      {"dup-version.yaml",
       "Error (code: 1): tests/fixtures/config/dup-version.yaml:22:1: Parse error: duplicate key "
       "`version`"},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("tests/fixtures/config/") + c.fixture;
    EXPECT_EQ(rendered(read_config_fixture(c.fixture), path), c.line);
  }
}

TEST(ConfigLoader, DecodingErrorsNameTheFileOnly) {
  const std::string ok = read_config_fixture("ok.yaml");
  const std::string path = "F";
  struct Case {
    const char* appended;
    const char* message;
  };
  const Case cases[] = {
      {"defaults: []", "invalid type: sequence, expected struct ConfigDefaults"},
      {"defaults: {context_overflow: TRUNCATE_MIDDLE}",
       "unknown variant `TRUNCATE_MIDDLE`, expected one of `rolling_window`, `truncate_middle`, "
       "`stop_at_limit`"},
      {"defaults: {request_timeout_ms: -1}", "invalid value: integer `-1`, expected u64"},
      {"defaults: {request_timeout_ms: 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"persistence: {anonymous_quota: deny}",
       "unknown variant `deny`, expected `exempt` or `reject`"},
      {"persistence: {quota_period: ~}",
       "invalid type: unit value, expected a YAML tag starting with `!`"},
      {"classifier: {category_model: {threshold: 0.5}}", "missing field `model_id`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(ok + c.appended + "\n", path),
              std::string("Error (code: 1): F: Parse error: ") + c.message)
        << c.appended;
  }
}

TEST(ConfigLoader, HostileFilesFailWithTheCapMessages) {
  // a0 holds ten scalars and each later list refers to the one before it ten times, so a1 stands
  // for 100 scalars, a5 for 1,000,000 and a9 for 10,000,000,000, all from a few hundred bytes of
  // text. The load must stop at the cap and not build the expansion.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The comma goes before every alias but the first, giving `[*a0, *a0, ...]` when i is 1. An
    // alias must follow its anchor, so each list points back to i - 1.
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  auto loaded = parse_config_with_path(laughs, "F");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "YAML alias expansion exceeds 1000000 nodes");
  EXPECT_TRUE(loaded.error().location().has_value());

  // The brackets are never closed, yet the depth limit is hit first: 128 levels are allowed, so
  // the 129th bracket, at column 129, is the one reported.
  loaded = parse_config_with_path(std::string(200, '['), "F");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(rendered_validate_error(loaded.error()),
            "Error (code: 1): F:1:129: Parse error: YAML nesting exceeds 128 levels");
}

// With no path there is no file to name, and a decoding error has no position either, so both stay
// unset while the kind is still Parse.
TEST(ConfigLoader, WithoutAPathErrorsCarryNone) {
  auto loaded = parse_config_with_path("defaults: []\n", std::nullopt);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(loaded.error().file_path().has_value());
  EXPECT_FALSE(loaded.error().location().has_value());
  EXPECT_EQ(loaded.error().kind(), error::library::ErrorKind::Parse);
}

// Empty text, a lone comment and a null document all load as a configuration with nothing set. The
// ratio of 0.1 is therefore the default of a `defaults` section that was never written.
TEST(ConfigLoader, EmptyTextIsAnEmptyConfig) {
  for (const char* text : {"", "# nothing here\n", "~\n"}) {
    auto loaded = parse_config_with_path(text, std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << text;
    EXPECT_FALSE(loaded->version.has_value());
    EXPECT_DOUBLE_EQ(loaded->defaults.context_headroom_ratio, 0.1);
  }
}

}  // namespace
}  // namespace plovrek::config::parser

namespace plovrek::config::parser {
namespace {

std::string with_change(const std::string& text, int line, const std::string& replacement) {
  std::string out;
  size_t start = 0;
  for (int n = 1; start <= text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += (n == line ? replacement : text.substr(start, end - start));
    // The newline is put back only where one was found, so text without a final newline keeps that
    // form.
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

TEST(ConfigLoader, ModelAndRuleSectionFailures) {
  const std::string ok = read_config_fixture("ok.yaml");
  // Line 3 is "  - name: small", line 15 "    priority: 10", line 20 "      strategy: default".
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with_change(ok, 3, "  - name: small\n    access_key: 12345"),
       "data did not match any variant of untagged enum AccessKey"},
      {with_change(ok, 3, "  - name: small\n    reasoning_family: 5"),
       "reasoning_family must be a string or mapping"},
      {with_change(ok, 3, "  - name: small\n    provider_routing: {sorting: price}"),
       "unknown field `sorting`, expected one of `order`, `only`, `ignore`, `allow_fallbacks`, "
       "`require_parameters`, `quantizations`, `sort`, `max_price`"},
      {with_change(ok, 15, ""), "missing field `priority`"},
      {with_change(ok, 15, "    priority: 10.0"),
       "invalid type: floating point `10.0`, expected u32"},
      {with_change(ok, 15, "    priority: 10\n    operator: or"),
       "unknown variant `or`, expected one of `AND`, `OR`, `NOR`"},
      {with_change(
           ok, 20,
           "      strategy: default\n      model_refs: [large]\n      algorithm: {type: ratings}"),
       "missing field `ratings`"},
      {with_change(ok, 20, "      strategy: default\n      algorithm: [ratings]"),
       "invalid length 0, expected struct variant RoutingAlgorithm::Ratings with 1 element"},
      {with_change(ok, 15,
                   "    priority: 10\n    plugins: [{type: semantic_cache, configuration: {}}]"),
       "unknown variant `semantic_cache`, expected one of `semantic-cache`, `jailbreak`, `pii`, "
       "`system_prompt`, `header_mutation`, `hallucination`, `router_replay`"},
      {with_change(ok, 20, "      strategy: default\n      model_refs: [~]"),
       "model_ref must be a string or mapping"},
  };
  for (const Case& c : cases) {
    auto loaded = parse_config_with_path(c.text, "F");
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(rendered_validate_error(loaded.error()),
              "Error (code: 1): F: Parse error: " + c.message);
  }
  // The same digits in quotes load, which shows that the first case above fails because of the
  // number type and not because of where the key was inserted.
  EXPECT_TRUE(parse_config_with_path(
      with_change(ok, 3, "  - name: small\n    access_key: \"12345\""), "F"));
}

TEST(ConfigLoader, FormsFixtureLoads) {
  auto loaded = parse_config_with_path(read_config_fixture("forms.yaml"), "forms.yaml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The assertion on the size guards the rules[0] accesses below. The second model is read without
  // such a check, so forms.yaml must keep at least two models, the second with a provider_routing
  // order.
  ASSERT_EQ(loaded->rules.size(), 1u);
  EXPECT_EQ(loaded->rules[0].plugins.size(), 7u);
  EXPECT_EQ(loaded->rules[0].action.strategy, schema::RoutingStrategy::Default);
  EXPECT_EQ(loaded->models[1].provider_routing->order, (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
}  // namespace plovrek::config::parser

namespace plovrek::config::parser {
namespace {

// In the nested with_change case no replacement contains a newline, so 12, 11 and 10 still mean
// the lines of ok.yaml. The error for a plain string among the auth tokens leaves the string out,
// whereas the keyword error just before it quotes "urgent".
TEST(ConfigLoader, SignalAndAuthSectionFailures) {
  const std::string ok = read_config_fixture("ok.yaml");
  struct Case {
    std::string text;
    std::string message;
  };
  // Line 12 is "      keywords: [\"urgent\"]" of the keyword entry; lines 10-12 the keyword list.
  const std::vector<Case> cases = {
      {with_change(
           ok, 12,
           "      keywords: [\"urgent\"]\n  embedding:\n    - {name: faq, context_window: 256}"),
       "missing field `model`"},
      {with_change(ok, 12,
                   "      keywords: [\"urgent\"]\n  embedding:\n    - {name: faq, model: m, "
                   "threshold: 0.5, aggregation_method: Max}"),
       "unknown variant `Max`, expected one of `max`, `avg`, `any`"},
      {with_change(with_change(with_change(ok, 12, ""), 11, ""), 10, "  keyword: [\"urgent\"]"),
       "invalid type: string \"urgent\", expected struct KeywordSignal"},
      {ok + "auth: {tokens: [\"sk-live-123\"]}\n",
       "invalid type: string, expected struct SecretReference"},
  };
  for (const Case& c : cases) {
    auto loaded = parse_config_with_path(c.text, "F");
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(rendered_validate_error(loaded.error()),
              "Error (code: 1): F: Parse error: " + c.message);
  }
}

}  // namespace
}  // namespace plovrek::config::parser
