/*
 * These tests pin how config text becomes the signal catalog and the auth section. Text that must
 * fail goes through load_message and is compared with the exact error wording, while text that
 * must decode goes through parsed_config and has its fields inspected. The tables are read row by
 * row with no state carried between rows. Together they fix which inputs count as absent, empty,
 * null or wrong, and where a message may quote the value it rejects.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "config/parser.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config::schema {
namespace {

using testing::load_message;
using testing::parsed_config;

// Rows run roughly from the outer container inward: catalog, kind list, list item, field, value.
// The comparison is exact, so rewording an error or renaming a struct in it breaks the matching
// rows.
TEST(SignalCatalogDecoding, Failures) {
  struct Row {
    const char* yaml;
    const char* message;
  };
  // A null list item is read as a struct with nothing set, so `[~]` reports the missing `name` and
  // not a type mismatch. Missing fields surface one at a time: the item without both `model` and
  // `threshold` reports `model`, and the next row, which adds it, reports `threshold`. A value of
  // the wrong kind is an "invalid type" (1.5 for u64), while the right kind out of range is an
  // "invalid value" (-1 for u64).
  const Row rows[] = {
      {"signals: []", "invalid type: sequence, expected struct SignalCatalog"},
      {"signals: {keyword: {name: a}}", "invalid type: map, expected a sequence"},
      {"signals: {keyword: [urgent]}",
       "invalid type: string \"urgent\", expected struct KeywordSignal"},
      {"signals: {keyword: [~]}", "missing field `name`"},
      {"signals: {keyword: [{name: a}]}", "missing field `keywords`"},
      {"signals: {keyword: [{name: 42, keywords: []}]}",
       "invalid type: integer `42`, expected a string"},
      {"signals: {keyword: [{name: a, keywords: [2024]}]}",
       "invalid type: integer `2024`, expected a string"},
      {"signals: {keyword: [{name: a, keywords: urgent}]}",
       "invalid type: string \"urgent\", expected a sequence"},
      {"signals: {keyword: [{name: a, keywords: [], operator: and}]}",
       "unknown variant `and`, expected one of `AND`, `OR`, `NOR`"},
      {"signals: {keyword: [{name: a, keywords: [], operator: 1}]}",
       "invalid type: integer `1`, expected a YAML tag starting with `!`"},
      {"signals: {embedding: [{name: faq, context_window: 256}]}", "missing field `model`"},
      {"signals: {embedding: [{name: faq, model: m}]}", "missing field `threshold`"},
      {"signals:\n  embedding:\n    - name: faq\n      model: m\n      threshold:\n",
       "invalid type: unit value, expected f32"},
      {"signals: {embedding: [{name: f, model: m, threshold: 0.5, aggregation_method: Max}]}",
       "unknown variant `Max`, expected one of `max`, `avg`, `any`"},
      {"signals: {embedding: [{name: f, model: m, threshold: 0.5, context_window: 1.5}]}",
       "invalid type: floating point `1.5`, expected u64"},
      {"signals: {embedding: [{name: f, model: m, threshold: 0.5, context_window: -1}]}",
       "invalid value: integer `-1`, expected u64"},
      {"signals: {domain: [{}]}", "missing field `name`"},
      {"signals: {domain: [{name: d, examples: x}]}",
       "invalid type: string \"x\", expected a sequence"},
      {"signals: {language: [{name: en}]}", "missing field `language`"},
      {"signals: {latency: [{max_tpot: 0.05}]}", "missing field `name`"},
      {"signals: {latency: [{name: l, max_tpot: fast}]}",
       "invalid type: string \"fast\", expected f64"},
      {"signals: {preference: [x]}",
       "invalid type: string \"x\", expected struct PreferenceSignal"},
      {"signals: {fact_check: [{description: d}]}", "missing field `name`"},
      {"signals: {user_feedback: [5]}",
       "invalid type: integer `5`, expected struct UserFeedbackSignal"},
      {"signals: {user_feedback: {}}", "invalid type: map, expected a sequence"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row failed.
  for (const Row& row : rows) EXPECT_EQ(load_message(row.yaml), row.message) << row.yaml;
}

TEST(SignalCatalogDecoding, EmptyAbsentAndNull) {
  // An empty document, a null section, an empty map and a null list all end as eight empty lists.
  // The last text also carries the unknown key `other`, which is skipped without an error.
  for (const char* text : {"", "signals:", "signals: {}", "signals: {other: 1, keyword: ~}"}) {
    const SignalCatalog c = parsed_config(text).signals;
    EXPECT_TRUE(c.keyword.empty() && c.embedding.empty() && c.domain.empty() &&
                c.language.empty() && c.latency.empty() && c.preference.empty() &&
                c.fact_check.empty() && c.user_feedback.empty())
        << text;
  }

  // Nulls and unknown keys are mixed into otherwise good items here. `weight` and `x` are unknown
  // and ignored. The quotes around "2024" matter, because the bare number is rejected as an
  // integer in the failure table.
  const SignalCatalog c =
      parsed_config(
          "signals:\n"
          "  keyword:\n"
          "    - name: a\n"
          "      keywords:\n"
          "      case_sensitive:\n"
          "      operator:\n"
          "      weight: 2\n"
          "    - {name: b, keywords: [\"2024\"], operator: NOR, case_sensitive: true}\n"
          "  embedding:\n"
          "    - {name: e1, model: m1, threshold: 1, candidates: [], "
          "aggregation_method: ~, context_window: 0}\n"
          "    - {name: e2, model: m2, threshold: 0.5, reference_text: r}\n"
          "  domain:\n"
          "    - name: d\n"
          "      threshold:\n"
          "      examples: ~\n"
          "  language: [{name: English, language: EN}]\n"
          "  latency: [{name: fast}]\n"
          "  preference: [{name: p, description: ~, x: 1}]\n")
          .signals;
  // ASSERT stops the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(c.keyword.size(), 2u);
  // A null for a plain list gives an empty list, whereas a null for an optional field gives no
  // value, as the next two checks show.
  EXPECT_TRUE(c.keyword[0].keywords.empty());
  EXPECT_FALSE(c.keyword[0].case_sensitive.has_value());
  EXPECT_FALSE(c.keyword[0].operator_.has_value());
  EXPECT_EQ(c.keyword[1].keywords, std::vector<std::string>{"2024"});
  EXPECT_EQ(c.keyword[1].operator_, KeywordOperator::Nor);
  ASSERT_EQ(c.embedding.size(), 2u);
  // Item e1 writes `[]` and item e2 leaves the key out, and the two must stay distinguishable. The
  // assertion also guards the dereference that follows.
  ASSERT_TRUE(c.embedding[0].candidates.has_value());  // empty, not absent
  EXPECT_TRUE(c.embedding[0].candidates->empty());
  EXPECT_FALSE(c.embedding[1].candidates.has_value());
  // The text holds the integer 1, which is accepted for a float field. The comparison can be exact
  // because 1 has an exact float form.
  EXPECT_EQ(c.embedding[0].threshold, 1.0f);
  // An explicit zero is kept as a value and not rejected.
  EXPECT_EQ(c.embedding[0].context_window, 0u);
  EXPECT_FALSE(c.embedding[0].aggregation_method.has_value());
  EXPECT_EQ(c.embedding.front().model, "m1");  // file order kept
  // A domain threshold may be null, unlike the embedding threshold, where null is an error.
  EXPECT_FALSE(c.domain[0].threshold.has_value());
  EXPECT_TRUE(c.domain[0].examples.empty());
  EXPECT_EQ(c.language[0].language, "EN");
  // The key is built from the item's name, so it ends in "English" and not in the language code
  // "EN".
  EXPECT_EQ(signal_key(kLanguageKind, c.language[0].name), "language.English");
  EXPECT_FALSE(c.latency[0].max_tpot.has_value());
  EXPECT_FALSE(c.preference[0].description.has_value());
}

// A key is the kind, a dot and the name exactly as given, with inner and outer spaces kept. The
// formatted enum names are a separate spelling from the config one: And is written `AND` in YAML,
// and `Max` is refused there in favour of `max`.
TEST(SignalCatalogDecoding, KeysAndDisplayNames) {
  EXPECT_EQ(signal_key(kKeywordKind, "urgent"), "keyword.urgent");
  EXPECT_EQ(signal_key(kFactCheckKind, " Spaced Name "), "fact_check. Spaced Name ");
  EXPECT_EQ(signal_key(kUserFeedbackKind, "x"), "user_feedback.x");
  EXPECT_EQ(
      fmt::format("{} {} {}", KeywordOperator::And, KeywordOperator::Or, KeywordOperator::Nor),
      "And Or Nor");
  EXPECT_EQ(fmt::format("{} {} {}", EmbeddingAggregation::Max, EmbeddingAggregation::Avg,
                        EmbeddingAggregation::Any),
            "Max Avg Any");
}

TEST(AuthSection, Decoding) {
  const AuthConfig a =
      *parsed_config("auth: {tokens: [{env: TOKEN}, ~], tokens_file: \" t.yaml \"}").auth;
  // The null item keeps its slot, so the list has two elements and index 1 still matches the
  // second item in the text.
  ASSERT_EQ(a.tokens.size(), 2u);
  EXPECT_EQ(a.tokens[0].env, "TOKEN");
  EXPECT_EQ(a.tokens[1], SecretReference{});  // a null item has no source
  // The text leaves `enabled` out, so this shows that the default is true.
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.tokens_file, " t.yaml ");  // kept untrimmed

  // Null is accepted for the token list and for the whole section, giving an empty list and no
  // section. It is refused for `enabled`, which may be omitted but must be a boolean when written.
  const AuthConfig off = *parsed_config("auth: {enabled: false, tokens: ~}").auth;
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(off.tokens.empty());
  EXPECT_FALSE(parsed_config("auth: ~").auth.has_value());
  // The quotes make 'no' a string, and strings are not converted to booleans.
  EXPECT_EQ(load_message("auth: {enabled: 'no'}"),
            "invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(load_message("auth: {enabled: ~}"), "invalid type: unit value, expected a boolean");
}

// Where a token could have been pasted by mistake, the error names just the kind of value.
// Elsewhere the value is quoted, as in `string "urgent"` in the signal failures.
TEST(AuthSection, TokenPositionsNeverEchoAScalar) {
  struct Row {
    const char* yaml;
    const char* message;
  };
  // The misplaced value appears as a list item, as the list itself, as a map key and inside a
  // nested list, in string, integer and floating-point form.
  const Row rows[] = {
      {"auth: {tokens: [\"sk-live-123\"]}",
       "invalid type: string, expected struct SecretReference"},
      {"auth: {tokens: sk-live-123}", "invalid type: string, expected a sequence"},
      {"auth: {tokens: [123456]}", "invalid type: integer, expected struct SecretReference"},
      {"auth: {tokens: [-123456]}", "invalid type: integer, expected struct SecretReference"},
      {"auth: {tokens: [1234.56]}",
       "invalid type: floating point, expected struct SecretReference"},
      {"auth: {tokens: [{123456: x}]}", "invalid type: integer, expected field identifier"},
      {"auth: {tokens: [[sk-live-123]]}",
       "invalid type: sequence, expected struct SecretReference"},
  };
  for (const Row& row : rows) {
    const std::string message = load_message(row.yaml);
    EXPECT_EQ(message, row.message) << row.yaml;
    // These two searches do not depend on the expected text, so they still fail if someone edits a
    // row's message to include the value. The digits 123 occur in the sample strings and in the
    // sample numbers alike.
    EXPECT_EQ(message.find("sk-live"), std::string::npos);
    EXPECT_EQ(message.find("123"), std::string::npos);
  }
  // A reference's fields name a variable, a path or a command, not the token: shown as found.
  const Row shown[] = {
      {"auth: {tokens: [{env: 123456}]}", "invalid type: integer `123456`, expected a string"},
      {"auth: {tokens: [{file: true}]}", "invalid type: boolean `true`, expected a string"},
  };
  for (const Row& row : shown) EXPECT_EQ(load_message(row.yaml), row.message) << row.yaml;
}

}  // namespace
}  // namespace plovrek::config::schema
