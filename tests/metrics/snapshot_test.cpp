/*
 * Pins the JSON form of a usage response from both sides: the exact text to_json writes, and the
 * bodies parse_usage_response takes or refuses. Expected output is compared byte for byte, so
 * member order and number form are part of the contract. One zero-valued usage object serves as
 * expected output and, with a member swapped out by text replacement, as reader input. A change to
 * the written form therefore breaks the reader's tests as well.
 */
#include "metrics/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace plovrek::metrics::snapshot {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Other tests find members in this text by their exact spelling, such as "errors":0.0, and
// overwrite a fixed number of characters, so a change of spelling here has to be carried into
// those calls.
constexpr const char* kZeroUsage =
    R"({"total_cost":0.0,"total_savings":0.0,"total_requests":0.0,"active_connections":0.0,)"
    R"("errors":0.0,"model_tokens":{},"model_costs":{},"model_latencies":{},)"
    R"("model_selections":{},"triggered_routes":{},"errors_by_type":{}})";

// `rest` is placed right behind the usage value as it stands, so it must bring its own leading
// comma, as in ,"usage":1.
std::string body(std::string usage, std::string rest = "") {
  return "{\"usage\":" + usage + rest + "}";
}

TEST(UsageResponseJson, WritesDefaultSnapshotInDeclarationOrder) {
  EXPECT_EQ(to_json(UsageResponse{}), body(kZeroUsage));
}

TEST(UsageResponseJson, WritesQuotaWithNullLimitsAndFigureForms) {
  UsageResponse r;
  r.usage.total_cost = 12.0;
  // Together with the 1e15 below this marks the upper switch of number forms: 1e15 is still
  // written out as 1000000000000000.0, while 1e16 takes an exponent.
  r.usage.total_savings = 1e16;
  r.usage.total_requests = 2.5e-7;
  // JSON has no NaN, so the writer puts null; the reader refuses null for a figure, so such a
  // response does not survive a round trip.
  r.usage.active_connections = std::numeric_limits<double>::quiet_NaN();
  r.usage.errors = -0.5;
  // The lower switch of number forms: 0.00001 keeps its decimals, while the 0.000001 in the quota
  // below becomes 1e-6.
  r.usage.model_tokens["m"] = {3.0, 0.00001};
  r.usage.errors_by_type["a\"b"] = 1e15;
  r.quota = QuotaReport{"monthly",
                        {100.0, 130.0, 0.0},
                        {std::nullopt, 0.75, std::nullopt},
                        {std::nullopt, 0.000001, std::nullopt}};
  EXPECT_EQ(to_json(r),
            R"({"usage":{"total_cost":12.0,"total_savings":1e16,"total_requests":2.5e-7,)"
            R"("active_connections":null,"errors":-0.5,"model_tokens":{"m":{"input":3.0,)"
            R"("output":0.00001}},"model_costs":{},"model_latencies":{},"model_selections":{},)"
            R"("triggered_routes":{},"errors_by_type":{"a\"b":1000000000000000.0}},)"
            R"("quota":{"period":"monthly","requests":{"limit":100.0,"used":130.0,)"
            R"("remaining":0.0},"cost":{"limit":null,"used":0.75,"remaining":null},)"
            R"("tokens":{"limit":null,"used":1e-6,"remaining":null}}})");
}

TEST(UsageResponseJson, ReadsWhatItWrites) {
  UsageResponse r;
  // The maps hold different values, so a reader that mixed up two of them, say costs 0.25 and
  // latencies 0.75, would fail the final comparison.
  r.usage.total_requests = 3.0;
  r.usage.model_tokens["all"] = {10.0, 20.0};
  r.usage.model_costs["m1"] = 0.25;
  r.usage.model_latencies["m1"] = 0.75;
  r.usage.model_selections["m1"] = 2.0;
  r.usage.triggered_routes["math"] = 1.0;
  r.usage.errors_by_type["timeout"] = 4.0;
  r.quota = QuotaReport{"total",
                        {std::nullopt, 1.0, std::nullopt},
                        {5.0, 1.25, 3.75},
                        {std::nullopt, 0.0, std::nullopt}};
  auto back = parse_usage_response(to_json(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(UsageResponseJson, ReaderAcceptsLooseButValidBodies) {
  std::string usage = kZeroUsage;
  // Integers, white space, unknown members anywhere, null quota, repeated map keys.
  auto r = parse_usage_response(
      " {\"version\":[1,{\"x\":null}],\"usage\":" +
      usage.replace(usage.find("\"total_requests\":0.0"), 20, "\"total_requests\":3") +
      ",\"quota\":null} \n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->usage.total_requests, 3.0);
  // A quota of null reads the same as a quota left out.
  EXPECT_FALSE(r->quota);
  EXPECT_THAT(to_json(*r), HasSubstr("\"total_requests\":3.0"));

  std::string with_map = kZeroUsage;
  with_map.replace(with_map.find("\"model_costs\":{}"), 16, R"("model_costs":{"m":1,"m":2.5})");
  auto m = parse_usage_response(
      body(with_map, R"(,"quota":{"period":"daily","requests":{"used":1},)"
                     R"("cost":{"used":0,"limit":null},"tokens":{"used":2,"extra":true}})"));
  ASSERT_TRUE(m) << m.error();
  // In a map the last of two equal keys wins, here 2.5 over 1, whereas a repeated struct member
  // such as `usage` is refused in the next test.
  EXPECT_EQ(m->usage.model_costs.at("m"), 2.5);
  ASSERT_TRUE(m->quota);
  EXPECT_FALSE(m->quota->requests.limit);
  EXPECT_FALSE(m->quota->requests.remaining);
  EXPECT_EQ(m->quota->tokens.used, 2.0);
}

TEST(UsageResponseJson, ReaderRefusesInvalidBodies) {
  // Builds the usage object member by member instead of cutting one out of kZeroUsage, so the
  // commas come out right whichever member is skipped, the first and last included.
  auto without = [](std::string_view field) {
    static const std::vector<std::pair<std::string, std::string>> kMembers = {
        {"total_cost", "0.0"},         {"total_savings", "0.0"},  {"total_requests", "0.0"},
        {"active_connections", "0.0"}, {"errors", "0.0"},         {"model_tokens", "{}"},
        {"model_costs", "{}"},         {"model_latencies", "{}"}, {"model_selections", "{}"},
        {"triggered_routes", "{}"},    {"errors_by_type", "{}"}};
    std::string usage = "{";
    for (const auto& [key, value] : kMembers) {
      if (key == field) continue;
      if (usage.size() > 1) usage += ',';
      usage += "\"" + key + "\":" + value;
    }
    return body(usage + "}");
  };
  struct Case {
    std::string text;
    // Compared as a prefix, because the position follows it. An empty string matches whatever the
    // reader says, which leaves the wording open for the truncated body and the 200 nested arrays.
    std::string error_start;
  };
  std::string null_errors = kZeroUsage;
  null_errors.replace(null_errors.find("\"errors\":0.0"), 12, "\"errors\":null");
  std::string string_cost = kZeroUsage;
  string_cost.replace(string_cost.find("\"total_cost\":0.0"), 16, "\"total_cost\":\"1\"");
  // `errors` is left out while `errors_by_type` stays, so a reader that matched names by their
  // beginning would be caught.
  const std::vector<Case> cases = {
      {without("errors_by_type"), "missing field `errors_by_type`"},
      {without("errors"), "missing field `errors`"},
      {"{}", "missing field `usage`"},
      {body(kZeroUsage, ",\"usage\":1"), "duplicate field `usage`"},
      {body(null_errors), "invalid type: null, expected f64"},
      {body(string_cost), "invalid type: string \"1\", expected f64"},
      {body(kZeroUsage) + " x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct UsageResponse"},
      {body(kZeroUsage, R"(,"quota":{"period":"daily","requests":{},"cost":{"used":0},)"
                        R"("tokens":{"used":0}})"),
       "missing field `used`"},
      {body(kZeroUsage, R"(,"quota":{"period":"daily","requests":{"used":0,"limit":"x"},)"
                        R"("cost":{"used":0},"tokens":{"used":0}})"),
       "invalid type: string \"x\", expected f64"},
      {"{\"usage\":", ""},
      {std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const auto& c : cases) {
    auto r = parse_usage_response(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error(), StartsWith(c.error_start)) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(" at line ")) << c.text;
  }
}

}  // namespace
}  // namespace plovrek::metrics::snapshot
