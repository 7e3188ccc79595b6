/*
 * Turns request bodies into the parts of a cache key and pins which temperature, token limit and
 * payload text come out. A body is read as JSON, else as YAML, else kept as its raw bytes, and a
 * parsed value is written back in one canonical form. Some tests compare single parts; others go
 * through the helper key and compare the finished string key, where a difference in any hashed
 * part shows.
 */
#include "cache/model_cache/key_parts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cache/model_cache/normalize.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"
#include "utils/yaml.hpp"

namespace plovrek::cache::model_cache {
namespace {

// With the model left at its default, two results differ only through what was derived from the
// body; the second argument varies the model alone.
std::string key(std::string_view body, std::string model = "m") {
  return derive_key_parts(body).to_key(std::move(model)).to_string_key();
}

TEST(DeriveKeyParts, TemperatureInThousandths) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> thousandths;
  };
  // The value is scaled by 1000, so 0.7 and 0.70001 share 700 while 0.701 gets 701. Negative
  // numbers and NaN become 0 and 1e300 saturates, but a quoted number or a tagged YAML scalar
  // counts as no temperature at all.
  const Case cases[] = {
      {R"({"temperature":0.7})", 700},
      {R"({"temperature":0.70001})", 700},
      {R"({"temperature":0.701})", 701},
      {R"({"temperature":1})", 1000},
      {R"({"temperature":-0.5})", 0},
      {R"({"temperature":1e300})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"temperature":"0.7"})", std::nullopt},
      {R"({"messages":[]})", std::nullopt},
      {"temperature: 0.25\n", 250},
      {"temperature: .nan\n", 0},
      {"temperature: !t 0.25\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_key_parts(c.body).to_key("m").temperature, c.thousandths) << c.body;
  }
}

TEST(DeriveKeyParts, MaxTokensPrefersMaxCompletionTokensAndNeedsAnInteger) {
  struct Case {
    const char* body;
    std::optional<std::uint32_t> max_tokens;
  };
  // A max_completion_tokens that is not an integer does not block the fallback: 1.5 is passed over
  // and max_tokens gives 7. Even 50.0 is refused because it is written as a float. 4294967297 is
  // 2^32 + 1, which leaves 1.
  const Case cases[] = {
      {R"({"max_completion_tokens":100,"max_tokens":50})", 100},
      {R"({"max_tokens":50})", 50},
      {R"({"max_tokens":50.0})", std::nullopt},
      {R"({"max_tokens":-1})", std::nullopt},
      {R"({"max_tokens":"50"})", std::nullopt},
      {R"({"max_completion_tokens":1.5,"max_tokens":7})", 7},
      {R"({"max_tokens":4294967297})", 1},  // the low 32 bits
      {"max_tokens: 12\n", 12},
      {"max_tokens: 12.0\n", std::nullopt},
      {"[1, 2]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_key_parts(c.body).max_tokens, c.max_tokens) << c.body;
  }
}

TEST(DeriveKeyParts, PayloadIgnoresMemberOrderSpacingAndTheTopLevelProvider) {
  const std::string base = key(R"({"model":"a","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(key(R"({ "messages" : [ {"content":"hi","role":"user"} ], "model":"a" })"), base);
  EXPECT_EQ(
      key(R"({"model":"a","provider":{"order":["x"]},"messages":[{"role":"user","content":"hi"}]})"),
      base);
  // Only the top-level provider is dropped; one inside a message stays part of the payload and
  // changes the key.
  EXPECT_NE(key(R"({"model":"a","messages":[{"role":"user","content":"hi","provider":"x"}]})"),
            base);
  EXPECT_NE(key(R"({"model":"a","messages":[{"role":"user","content":"hi"}]})", "other"), base);
  // Number classes are kept.
  EXPECT_NE(key(R"({"n":1})"), key(R"({"n":1.0})"));
  // No temperature differs from temperature 0.
  EXPECT_NE(key(R"({"n":1})"), key(R"({"n":1,"temperature":0})"));
}

TEST(DeriveKeyParts, AValueKeysAlikeWithOrWithoutItsWrittenText) {
  // The bodies put provider first, last, nested under z and as a plain array element, and one key
  // holds an escaped quote.
  for (const char* body : {R"({"model":"a","temperature":0.5,"max_tokens":9,"messages":[]})",
                           R"({"provider":{"order":["x"]},"model":"a","z":{"provider":1}})",
                           R"({"a\"b":"\u00e9","provider":"p"})", R"([1,"provider"])"}) {
    auto value = utils::json::parse(body);
    ASSERT_TRUE(value.has_value()) << body;
    const std::string written = utils::json::to_text(*value);
    const auto given = derive_key_parts_of_value(*value, &written);
    const auto own = derive_key_parts_of_value(*value);
    EXPECT_EQ(given.payload, own.payload) << body;
    EXPECT_EQ(given.payload, derive_key_parts(body).payload) << body;
    EXPECT_EQ(given.temperature, own.temperature) << body;
    EXPECT_EQ(given.max_tokens, own.max_tokens) << body;
  }
}

TEST(DeriveKeyParts, BodiesThatAreNotJsonUseYamlOrTheirRawBytes) {
  EXPECT_EQ(derive_key_parts("b: 2\na: [1, 1.0, .inf, !x y]\nprovider: p\n").payload,
            R"({"a":[1,1.0,.inf,!"!x" "y"],"b":2})");
  EXPECT_EQ(derive_key_parts(R"({"a":)").payload, R"({"a":)");
  // Nesting beyond what the readers take is keyed by the raw bytes.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(derive_key_parts(deep).payload, deep);
  // So is a body of more values than a document may hold; its YAML reading would build them all.
  std::string many = "{\"pad\":[0";
  // The array already holds one 0, so kMaxValues more put it past the limit by itself.
  for (std::size_t i = 0; i < utils::json::kMaxValues; ++i) many += ",0";
  many += "]}";
  EXPECT_EQ(derive_key_parts(many).payload, many);
}

TEST(NormalizeValue, SortsKeysAtEveryLevelAndTextsOtherKeys) {
  // The key 10 is a number in YAML; it is written as the text "10" and sorts before "a".
  auto value = utils::yaml::parse("{b: {z: 1, y: 2}, 10: x, a: [{d: 1, c: 2}]}");
  ASSERT_TRUE(value.has_value());
  std::string text;
  write_canonical(normalize_value(*value), text);
  EXPECT_EQ(text, R"({"10":"x","a":[{"c":2,"d":1}],"b":{"y":2,"z":1}})");
  EXPECT_EQ(extract_u32(*value, "10"), std::nullopt);
}

}  // namespace
}  // namespace plovrek::cache::model_cache
