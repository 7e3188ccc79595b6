/*
 * Pins which YAML values the configuration decoder accepts and the exact wording of its errors.
 * The table tests hand whole documents to expect_rows, which loads each one through load_message
 * without a path and compares the message, so parsing and decoding are exercised together. The
 * last two tests go beneath that route: one decodes a tree parsed with duplicate keys kept, the
 * other calls the scalar readers directly with a redacting context.
 */
#include "config/decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/parser.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config {
namespace {

using testing::load_message;

struct Row {
  const char* yaml;
  const char* message;  // "" when it loads
};

// Rows are checked with EXPECT, so one mismatch does not hide the rows after it. A failure is
// reported at this line whichever test called, which is why the YAML text is printed with it.
void expect_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) EXPECT_EQ(load_message(row.yaml), row.message) << row.yaml;
}

// Null is accepted for a whole section and for optional values, but a plain scalar that is written
// as null is a type error rather than a request for its default. A key with nothing after it
// counts as null too, as in the `path:` row.
TEST(DecodeConventions, Null) {
  expect_rows({
      {"defaults: ~", ""},
      {"defaults:", ""},
      {"persistence: ~", ""},
      {"defaults: {default_model: ~, default_fallback_models: ~}", ""},
      {"classifier: {category_model: ~}", ""},
      {"defaults: {context_headroom_ratio: ~}", "invalid type: unit value, expected f64"},
      {"persistence: {enabled: ~}", "invalid type: unit value, expected a boolean"},
      {"persistence:\n  path:\n", "invalid type: unit value, expected a string"},
      {"persistence: {flush_interval_seconds: ~}", "invalid type: unit value, expected u64"},
      {"persistence: {daily_retention_days: ~}", "invalid type: unit value, expected u32"},
      {"persistence: {anonymous_quota: ~}",
       "invalid type: unit value, expected a YAML tag starting with `!`"},
  });
}

// The largest u64, 18446744073709551615, loads. One more no longer fits an integer and is read as
// a floating point number, so the error changes from "invalid value" to "invalid type" and prints
// the rounded 18446744073709552000.0. 4294967296 is still an integer, merely too large for u32,
// and keeps the "invalid value" form.
TEST(DecodeConventions, UnsignedRanges) {
  expect_rows({
      {"defaults: {request_timeout_ms: 18446744073709551615}", ""},
      {"defaults: {request_timeout_ms: -1}", "invalid value: integer `-1`, expected u64"},
      {"persistence: {daily_retention_days: 4294967295}", ""},
      {"persistence: {daily_retention_days: 4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"defaults: {max_inference_concurrency: -3}", "invalid value: integer `-3`, expected usize"},
      {"defaults: {request_timeout_ms: 18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
  });
}

// Only one widening is allowed: an integer may stand where a float is expected. Quoted numbers
// stay strings, 10.0 is not an integer, and an unquoted `yes` is a string, not a boolean.
TEST(DecodeConventions, NumbersAreNotConverted) {
  expect_rows({
      {"defaults: {request_timeout_ms: 10.0}", "invalid type: floating point `10.0`, expected u64"},
      {"defaults: {request_timeout_ms: \"5000\"}", "invalid type: string \"5000\", expected u64"},
      {"defaults: {cost_quality_tradeoff: 1}", ""},
      {"defaults: {context_headroom_ratio: 0}", ""},
      {"defaults: {context_headroom_ratio: .inf}", ""},
      {"defaults: {context_headroom_ratio: '0.2'}", "invalid type: string \"0.2\", expected f64"},
      {"defaults: {cost_quality_tradeoff: true}", "invalid type: boolean `true`, expected f32"},
      {"defaults: {include_cost_headers: \"true\"}",
       "invalid type: string \"true\", expected a boolean"},
      {"defaults: {stream_passthrough: yes}", "invalid type: string \"yes\", expected a boolean"},
      {"defaults: {default_model: 5}", "invalid type: integer `5`, expected a string"},
      {"version: 1", "invalid type: integer `1`, expected a string"},
      {"version: \"1\"", ""},
  });
}

// A tag on an ordinary scalar or mapping is ignored, but for an enumeration it can name the
// variant, so `!weekly` with no value equals `weekly`. With a value such as 5 it fails, because
// these variants hold nothing. Names are case-sensitive.
TEST(DecodeConventions, TagsAndEnumerations) {
  expect_rows({
      {"defaults: {request_timeout_ms: !ms 5000}", ""},
      {"defaults: !d {default_model: !m x}", ""},
      {"persistence:\n  quota_period: !weekly\n", ""},
      {"persistence: {quota_period: weekly}", ""},
      {"persistence: {quota_period: !weekly 5}", "invalid type: integer `5`, expected unit"},
      {"persistence:\n  quota_period: !yearly\n",
       "unknown variant `yearly`, expected one of `daily`, `weekly`, `monthly`, `total`"},
      {"persistence: {quota_period: Monthly}",
       "unknown variant `Monthly`, expected one of `daily`, `weekly`, `monthly`, `total`"},
      {"persistence: {quota_period: 3}",
       "invalid type: integer `3`, expected a YAML tag starting with `!`"},
      {"persistence: {quota_period: [daily]}",
       "invalid type: sequence, expected a YAML tag starting with `!`"},
      {"persistence: {anonymous_quota: deny}",
       "unknown variant `deny`, expected `exempt` or `reject`"},
      {"defaults: {context_overflow: ~}", ""},
      {"defaults:\n  context_overflow: !stop_at_limit\n", ""},
  });
}

// Unknown string keys are skipped whatever their value, while a key that is not a string is an
// error. A null `model_id` counts as present, so it fails on its type and not as a missing field.
TEST(DecodeConventions, RecordsAndKeys) {
  expect_rows({
      {"hello", "invalid type: string \"hello\", expected struct Config"},
      {"[]", "invalid type: sequence, expected struct Config"},
      {"1: x", "invalid type: integer `1`, expected field identifier"},
      {"defaults: {[a]: 1}", "invalid type: sequence, expected field identifier"},
      {"!k version: \"x\"", ""},
      {"providers: {other: [1]}\ndefault: 3\ndefaults: {typo: [x]}", ""},
      {"telemetry: []", "invalid type: sequence, expected struct TelemetryConfig"},
      {"telemetry: {metric_prefix: x, registry: y}", ""},
      {"classifier: {category_model: {threshold: 0.5}}", "missing field `model_id`"},
      {"classifier: {category_model: {model_id: m}}", "missing field `category_mapping_path`"},
      {"classifier: {category_model: {model_id: ~, category_mapping_path: p}}",
       "invalid type: unit value, expected a string"},
      {"persistence: 5", "invalid type: integer `5`, expected struct PersistenceConfig"},
  });
}

TEST(DecodeConventions, SecondValueForAFieldWhenDuplicatesAreKept) {
  // A normal load stops at the parser with "duplicate key", so duplicates are kept here to reach
  // the decoder's own "duplicate field" check.
  auto tree = utils::yaml::parse("version: a\nversion: b\n",
                                 {.duplicate_keys = utils::yaml::DuplicateKeys::Keep});
  ASSERT_TRUE(tree.has_value());
  auto config = schema::decode_config(*tree, decode::Context{});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "duplicate field `version`");
}

TEST(DecodeConventions, RedactedPositionsNeverShowAScalar) {
  const decode::Context secret{.redact = true};
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"sk-live-123", "invalid type: string, expected u64"},
      {"123456", "invalid type: integer, expected a string"},
      {"-5", "invalid type: integer, expected a string"},
      {"1.25", "invalid type: floating point, expected a string"},
      {"true", "invalid type: boolean, expected a string"},
  };
  for (const Case& c : cases) {
    auto node = utils::yaml::parse(c.yaml);
    ASSERT_TRUE(node.has_value());
    // The reader is chosen to mismatch the node: strings go to read_u64, the rest to read_string.
    // The error is taken without a check, so a new case must fail in the reader this picks for it.
    auto result = node->is_string() ? decode::read_u64(*node, secret).error().message
                                    : decode::read_string(*node, secret).error().message;
    EXPECT_EQ(result, c.message) << c.yaml;
  }
}

}  // namespace
}  // namespace plovrek::config
