/*
 * Checks two ways of applying member overrides to a JSON object's written text against a third,
 * which writes the parsed value with those overrides. Each body is parsed and written once, then
 * each override set goes through all three routes, and the results must agree byte for byte. A
 * second test covers text that the splice has to refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json/parse.hpp"
#include "utils/json/splice.hpp"
#include "utils/json/write.hpp"

namespace plovrek::utils::json {
namespace {

// Splicing into a value's written text gives exactly what writing the value with the same
// overrides gives.
TEST(JsonSplice, MatchesWritingTheValueWithOverrides) {
  const std::vector<const char*> bodies = {
      R"({})",
      R"({"model":"auto","messages":[{"role":"user","content":"hi","model":"inner"}]})",
      R"({"a":1,"z":{"model":"x","provider":{"order":["p"]}},"provider":{"only":["q"]}})",
      R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":false}})",
      R"({"k\"ey":"\"}{][,:","model":"a\\b","na\u00efve":"caf\u00e9 \ud83d\ude00"})",
      R"({"\u0000":null,"mo\u0064el":"escaped key","zz":[1,-2,3.5,true,false,null,"]"]})",
      R"({"max_tokens":64,"modem":1,"modek":2,"temperature":0.2,"é":{"[":"{"}})",
  };
  const nlohmann::json model = "large";
  const nlohmann::json provider = {{"order", {"a", "b"}}};
  const nlohmann::json on = true;
  const std::vector<std::vector<MemberOverride>> override_sets = {
      {},
      {{"model", &model}},
      {{"model", &model}, {"provider", &provider}},
      {{"model", &model}, {"provider", nullptr}},
      {{"model", &model}, {"provider", nullptr}, {"stream", &on}, {"stream_options", nullptr}},
      {{"a", nullptr}, {"zzz", &on}},
  };
  for (const char* body : bodies) {
    auto value = parse(body);
    ASSERT_TRUE(value.has_value()) << body;
    // The splices work on this text, not on the body. Parsing sorts members by key, so the body
    // that starts with model is written with messages first.
    const std::string written = to_text(*value);
    for (const auto& overrides : override_sets) {
      std::string expected = "prefix";
      write_with_overrides(*value, overrides, expected);
      std::string spliced = "prefix";
      ASSERT_TRUE(splice_overrides(written, overrides, spliced)) << written;
      EXPECT_EQ(spliced, expected) << written << " with " << overrides.size() << " overrides";
      // The same from the members' spans, as an object written in key order records them.
      std::string rewritten;
      std::vector<MemberSpan> members;
      KeyOrderObject object(&value->get_ref<const nlohmann::json::object_t&>(), rewritten,
                            &members);
      object.finish();
      // The spans were recorded while writing rewritten but are applied to written below, so the
      // two texts have to be equal first.
      ASSERT_EQ(rewritten, written);
      std::string by_spans = "prefix";
      splice_overrides(written, members, overrides, by_spans);
      EXPECT_EQ(by_spans, expected) << written << " by spans";
    }
  }
}

TEST(JsonSplice, RefusesTextThatIsNotAWrittenObject) {
  const nlohmann::json model = "large";
  const MemberOverride overrides[] = {{"model", &model}};
  for (const char* text : {"", "[]", "\"{}\"", "{\"a\"}", "{\"a\":1", "{\"a\":\"1}", "{\"a\":[1}",
                           "{\"a\":1 \"b\":2}", "{a:1}"}) {
    // The starting content shows that a refusal leaves the output as it was.
    std::string out = "kept";
    EXPECT_FALSE(splice_overrides(text, overrides, out)) << text;
    EXPECT_EQ(out, "kept") << text;
  }
}

}  // namespace
}  // namespace plovrek::utils::json
