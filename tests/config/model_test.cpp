/*
 * Checks how entries under `models` are decoded and how provider routing is written back as JSON.
 * Failures are whole documents compared by message through load_message. The other tests pass a
 * few YAML fields to one_model, which wraps them in a single entry, and then inspect the decoded
 * result, mostly to tell absent, null and empty values apart.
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

// The fields are pasted below the name, so they need four spaces of indentation and a final
// newline; an empty string gives a model with only a name. If the text does not parse,
// parsed_config records the failure and returns an empty configuration, and the check on `models`
// keeps front() off an empty vector.
ModelDefinition one_model(const std::string& fields) {
  Config c = parsed_config("models:\n  - name: m\n" + fields);
  return c.models.empty() ? ModelDefinition{} : c.models.front();
}

// When several things are wrong, the order of checks decides the message. `[{endpoints: [{}]}]`
// lacks both a name and a url, but the endpoint is decoded first and reports `url`. A null entry
// acts like an empty one and misses its name. Access keys give one message for any wrong form, and
// provider_routing, unlike most sections, rejects unknown keys.
TEST(ModelDecoding, FailuresInModelSections) {
  struct Row {
    const char* yaml;
    const char* message;
  };
  const Row rows[] = {
      {"models: [~]", "missing field `name`"},
      // Values are decoded as they come, before the missing keys are checked.
      {"models: [{endpoints: [{}]}]", "missing field `url`"},
      {"models: [{endpoints: []}]", "missing field `name`"},
      {"models: [{name: m, endpoints: [{}]}]", "missing field `url`"},
      {"models: [{name: 5}]", "invalid type: integer `5`, expected a string"},
      {"models: [{name: m, 1: x}]", "invalid type: integer `1`, expected field identifier"},
      {"models: [{name: m, endpoints: [{url: u, 1: x}]}]",
       "invalid type: integer `1`, expected field identifier"},
      {"models: [{name: m, metadata: {true: x}}]",
       "invalid type: boolean `true`, expected field identifier"},
      {"models: [{name: m, pricing: {1.5: x}}]",
       "invalid type: floating point `1.5`, expected field identifier"},
      {"models: [{name: m, endpoints: {url: u}}]", "invalid type: map, expected a sequence"},
      {"models: [{name: m, endpoints: [5]}]",
       "invalid type: integer `5`, expected struct ModelEndpoint"},
      {"models: [{name: m, metadata: []}]",
       "invalid type: sequence, expected struct ModelMetadata"},
      {"models: [{name: m, metadata: {pricing_per_token: 0.5}}]",
       "invalid type: floating point `0.5`, expected a string"},
      {"models: [{name: m, endpoints: [{url: u, weight: 4294967296}]}]",
       "invalid value: integer `4294967296`, expected u32"},
      {"models: [{name: m, pricing: {prompt_per_1m: ~}}]",
       "invalid type: unit value, expected f64"},
      {"models: [{name: m, pricing: {prompt_per_1m: '1'}}]",
       "invalid type: string \"1\", expected f64"},
      {"models: [{name: m, pricing: {currency: 1}}]",
       "invalid type: integer `1`, expected a string"},
      {"models: [{name: m, access_key: 12345}]",
       "data did not match any variant of untagged enum AccessKey"},
      {"models: [{name: m, access_key: [a, b]}]",
       "data did not match any variant of untagged enum AccessKey"},
      {"models: [{name: m, access_key: {env: 5}}]",
       "data did not match any variant of untagged enum AccessKey"},
      {"models: [{name: m, reasoning_family: 5}]", "reasoning_family must be a string or mapping"},
      {"models: [{name: m, reasoning_family: [a]}]",
       "reasoning_family must be a string or mapping"},
      {"models: [{name: m, reasoning_family: !t x}]",
       "reasoning_family must be a string or mapping"},
      {"models: [{name: m, reasoning_family: {parameter: p}}]", "missing field `type`"},
      {"models: [{name: m, reasoning_family: {type: 5}}]", "missing field `type`"},
      {"models: [{name: m, provider_routing: {sorting: price}}]",
       "unknown field `sorting`, expected one of `order`, `only`, `ignore`, `allow_fallbacks`, "
       "`require_parameters`, `quantizations`, `sort`, `max_price`"},
      {"models: [{name: m, provider_routing: {1: x}}]",
       "invalid type: integer `1`, expected field identifier"},
      {"models: [{name: m, provider_routing: []}]",
       "invalid type: sequence, expected struct ProviderRoutingConfig"},
      {"models: [{name: m, provider_routing: {order: a}}]",
       "invalid type: string \"a\", expected a sequence"},
      {"models: [{name: m, provider_routing: {only: [1]}}]",
       "invalid type: integer `1`, expected a string"},
      {"models: [{name: m, provider_routing: {allow_fallbacks: 'no'}}]",
       "invalid type: string \"no\", expected a boolean"},
  };
  for (const Row& row : rows) EXPECT_EQ(load_message(row.yaml), row.message) << row.yaml;
}

// A string becomes a literal key and a mapping becomes a reference. The quotes matter, since a
// bare 12345 is a number and is refused. Null means no key at all, while `{}` is still a
// reference, only with nothing filled in.
TEST(ModelDecoding, AccessKeyForms) {
  const ModelDefinition quoted = one_model("    access_key: \"12345\"\n");
  ASSERT_TRUE(quoted.access_key.has_value());
  ASSERT_NE(quoted.access_key->literal(), nullptr);
  EXPECT_EQ(quoted.access_key->literal()->expose(), "12345");

  const ModelDefinition ref = one_model("    access_key: {env: KEY, file: ~}\n");
  ASSERT_NE(ref.access_key->reference(), nullptr);
  EXPECT_EQ(ref.access_key->reference()->env, "KEY");
  EXPECT_FALSE(ref.access_key->reference()->file.has_value());

  EXPECT_FALSE(one_model("    access_key: ~\n").access_key.has_value());
  // The model is a temporary here, so the pointer is only compared within this statement. Hold the
  // model in a variable, as above, to look at what the pointer refers to.
  EXPECT_NE(one_model("    access_key: {}\n").access_key->reference(), nullptr);
}

// Both ways of printing a model are covered, because each could leak the key independently of the
// other.
TEST(ModelDecoding, ALiteralKeyNeverReachesADump) {
  const ModelDefinition model = one_model("    access_key: \"sk-test-123\"\n");
  const std::string dump = fmt::format("{}", model);
  EXPECT_EQ(dump.find("sk-test-123"), std::string::npos) << dump;
  // The placeholder must appear as well, so a dump that simply left the field out would not pass.
  EXPECT_NE(dump.find("[redacted]"), std::string::npos) << dump;
  EXPECT_EQ(debug_string(model).find("sk-test-123"), std::string::npos);
}

// Leaving a section out and setting it to null both leave it unset, while `{}` creates it with its
// defaults: prices of 0.0 and the currency USD. Endpoints are a plain list, so absent and null
// both end up as an empty one.
TEST(ModelDecoding, AbsentVersusEmpty) {
  const ModelDefinition bare = one_model("");
  EXPECT_FALSE(bare.pricing.has_value());
  EXPECT_FALSE(bare.metadata.has_value());
  EXPECT_TRUE(bare.endpoints.empty());

  const ModelDefinition nulls = one_model("    pricing: ~\n    metadata:\n    endpoints: ~\n");
  EXPECT_FALSE(nulls.pricing.has_value());
  EXPECT_FALSE(nulls.metadata.has_value());
  EXPECT_TRUE(nulls.endpoints.empty());

  const ModelDefinition empty = one_model("    pricing: {}\n    metadata: {}\n    endpoints: []\n");
  ASSERT_TRUE(empty.pricing.has_value());
  EXPECT_EQ(empty.pricing->prompt_per_1m, 0.0);
  EXPECT_EQ(empty.pricing->cached_completion_per_1m, 0.0);
  EXPECT_EQ(empty.pricing->currency, "USD");
  ASSERT_TRUE(empty.metadata.has_value());
  EXPECT_FALSE(empty.metadata->context_window.has_value());

  const ModelDefinition priced =
      one_model("    pricing: {prompt_per_1m: 1, completion_per_1m: 0.5}\n");
  // The price was written as the integer 1 and is accepted as a float. Exact comparison works
  // because 1 and 0.5 have exact binary forms.
  EXPECT_EQ(priced.pricing->prompt_per_1m, 1.0);
  EXPECT_EQ(priced.pricing->completion_per_1m, 0.5);
}

// A bare string is shorthand for a mapping with only `type`. Inside the mapping, a `parameter`
// that is not a string is dropped without an error, unknown keys are skipped and tags on the
// values are ignored. The type stays strict: if it is not a string, it is reported as missing, as
// the failure table shows.
TEST(ModelDecoding, ReasoningFamilyIsLenient) {
  const ReasoningFamilyConfig expected{"reasoning_effort", std::nullopt};
  EXPECT_EQ(one_model("    reasoning_family: reasoning_effort\n").reasoning_family, expected);
  EXPECT_EQ(one_model("    reasoning_family: {type: reasoning_effort}\n").reasoning_family,
            expected);
  EXPECT_EQ(
      one_model("    reasoning_family: {type: reasoning_effort, parameter: 5}\n").reasoning_family,
      expected);
  EXPECT_EQ(
      one_model("    reasoning_family: {type: !t x, parameter: !p p, other: 1}\n").reasoning_family,
      (ReasoningFamilyConfig{"x", "p"}));
}

TEST(ProviderRouting, NamesAreTrimmedAndNothingDropped) {
  const ModelDefinition m = one_model(
      "    provider_routing: {order: [\" a \", \"\\u00a0b\\u3000\", \"  \"], ignore: []}\n");
  ASSERT_TRUE(m.provider_routing.has_value());
  EXPECT_EQ(m.provider_routing->order, (std::vector<std::string>{"a", "b", ""}));
  // An unset optional would not equal an empty vector, so this also proves that `[]` counts as
  // set, unlike `only` on the next line.
  EXPECT_EQ(m.provider_routing->ignore, std::vector<std::string>{});
  EXPECT_FALSE(m.provider_routing->only.has_value());
  EXPECT_TRUE(one_model("    provider_routing: {}\n").provider_routing->all_unset());
  EXPECT_FALSE(one_model("    provider_routing: ~\n").provider_routing.has_value());
}

// The exact text is compared, so key order matters. Both levels come out sorted by name although
// the YAML has `sort` first and `prompt` before `completion`. The order list is written in its
// trimmed form.
TEST(ProviderRouting, SerializesSetFieldsSortedByName) {
  const ModelDefinition m = one_model(
      "    provider_routing: {sort: price, order: [\" a \"], max_price: {prompt: 1, completion: "
      "0.5}}\n");
  auto json = m.provider_routing->serialize();
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(json->dump(),
            R"({"max_price":{"completion":0.5,"prompt":1},"order":["a"],"sort":"price"})");

  auto empty = ProviderRoutingConfig{}.serialize();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->dump(), "{}");

  // False is a value that was set, so it must be written. Only fields that were left unset are
  // omitted.
  auto flag =
      one_model("    provider_routing: {allow_fallbacks: false}\n").provider_routing->serialize();
  EXPECT_EQ(flag->dump(), R"({"allow_fallbacks":false})");
}

// Decoding takes max_price as it comes, so these values load and the failure shows only in
// serialize(). JSON has no NaN or infinity, its object keys must be strings, and it has no
// counterpart to a YAML tag.
TEST(ProviderRouting, ValuesWithoutJsonFormFailToSerialize) {
  for (const char* price : {"{prompt: .nan}", "{prompt: -.inf}", "{1: 2}", "!t {prompt: 1}"}) {
    const ModelDefinition m =
        one_model(std::string("    provider_routing: {max_price: ") + price + "}\n");
    ASSERT_TRUE(m.provider_routing.has_value()) << price;
    EXPECT_FALSE(m.provider_routing->serialize().has_value()) << price;
  }
}

}  // namespace
}  // namespace plovrek::config::schema
