/*
 * Tests the building blocks plugins share: reading text from message content, typed lookups in
 * YAML settings, error wording, system prompt edits and header mutations. Most tests run a table
 * of inputs against exact results. The header tests cover both halves of one path, parsing
 * configured mutations and applying them to a header map, and show that bad settings fall back or
 * are skipped while bad mutations are refused with an error.
 */
#include <gtest/gtest.h>

#include "routing/plugins/config_value.hpp"
#include "routing/plugins/header_mutation_rules.hpp"
#include "routing/plugins/plugin_error.hpp"
#include "routing/plugins/system_prompt_edit.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/json_content.hpp"

namespace plovrek::routing::plugins {
namespace {

using nlohmann::json;

// Dereferences the parse result unchecked, so the literal passed in must be valid YAML.
YamlValue yaml(std::string_view text) { return *utils::yaml::parse(text); }

TEST(ExtractTextFromJsonContent, StringsPartsAndOthers) {
  struct Case {
    json content;
    std::optional<std::string> expected;
  } cases[] = {
      {"", ""},
      {"hi", "hi"},
      {json::parse(
           R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}])"),
       "a\nb"},
      {json::parse(R"([{"type":"image_url"}])"), std::nullopt},
      {json::parse(R"([{"type":"text","text":5}])"), std::nullopt},
      {json::object(), std::nullopt},
      {nullptr, std::nullopt},
  };
  // Text parts are joined with a newline and other parts dropped. An empty string is still text,
  // while content with no text part gives nullopt, so the two must not be merged.
  for (const auto& c : cases) {
    EXPECT_EQ(utils::extract_text_from_json_content(c.content), c.expected) << c.content.dump();
  }
}

TEST(PluginConfigValue, TypedReaders) {
  auto c = yaml("{i: 1, f: 2.5, n: -3, s: 5, list: [a, 1], strs: [a, b], text: hi, big: 1e300}");
  // An integer widens to a float, but nothing is converted at a loss: 2.5 is not cut to an integer
  // and -3 is not wrapped to unsigned.
  EXPECT_EQ(get_config_f32(c, "i"), 1.0f);
  EXPECT_EQ(get_config_i64(c, "f"), std::nullopt);
  EXPECT_EQ(get_config_u64(c, "n"), std::nullopt);
  EXPECT_EQ(get_config_i64(c, "n"), -3);
  EXPECT_EQ(get_config_string(c, "s"), std::nullopt);
  // One element that is not a string rejects the whole list instead of shortening it; the raw
  // sequence reader still returns both.
  EXPECT_EQ(get_config_strings(c, "list"), std::nullopt);
  EXPECT_EQ(get_config_strings(c, "strs"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get_config_string(c, "text"), "hi");
  EXPECT_EQ(get_config_sequence(c, "list")->size(), 2u);
  // 1e300 is beyond the float range and arrives as infinity, so range checks on such a setting
  // have to cope with that.
  EXPECT_TRUE(std::isinf(*get_config_f32(c, "big")));
  EXPECT_EQ(get_config_bool(c, "missing"), std::nullopt);
}

TEST(PluginErrorText, DisplayAndLabels) {
  EXPECT_EQ(PluginError::timeout("x").to_string(), "Plugin execution timeout: x");
  // The metric label is a fixed name without the message, so the text of an error does not
  // multiply metric series.
  EXPECT_EQ(PluginError::execution_failed("m").metric_label(), "execution_failed");
  EXPECT_EQ(PluginError::configuration("m").metric_label(), "configuration_error");
  EXPECT_EQ(PluginError::internal("m").to_string(), "Plugin internal error: m");
}

TEST(SystemPromptEdit, ReplaceAndInsert) {
  struct Case {
    const char* messages;
    SystemPromptMode mode;
    const char* expected;
  } cases[] = {
      {R"([{"role":"user","content":"u"}])", SystemPromptMode::Replace,
       R"([{"content":"P","role":"system"},{"content":"u","role":"user"}])"},
      {R"([{"role":"system","content":"A","name":"ops"},{"role":"user","content":"u"},{"role":"system","content":"B"}])",
       SystemPromptMode::Replace,
       R"([{"content":"P","name":"ops","role":"system"},{"content":"u","role":"user"},{"content":"B","role":"system"}])"},
      {R"([{"role":"system","content":"A"},{"role":"user","content":"u"}])",
       SystemPromptMode::Insert,
       R"([{"content":"P","role":"system"},{"content":"A","role":"system"},{"content":"u","role":"user"}])"},
      {"[]", SystemPromptMode::Insert, R"([{"content":"P","role":"system"}])"},
      {"[]", SystemPromptMode::Replace, R"([{"content":"P","role":"system"}])"},
      {R"([{"role":"System","content":"A"}])", SystemPromptMode::Replace,
       R"([{"content":"P","role":"system"},{"content":"A","role":"System"}])"},
      {R"([{"role":"system","content":[{"type":"text","text":"A"}]}])", SystemPromptMode::Replace,
       R"([{"content":"P","role":"system"}])"},
  };
  for (const auto& c : cases) {
    json body = {{"messages", json::parse(c.messages)}};
    // Replace changes the first system message alone, keeping its other keys such as "name", and
    // puts a new one in front when there is none. "System" with a capital is not recognised, so it
    // counts as none.
    ASSERT_TRUE(apply_system_prompt(body, "P", c.mode));
    // dump() writes object keys in sorted order, which is why the expected text has "content"
    // before "role" even where the input had them the other way round.
    EXPECT_EQ(body["messages"].dump(), c.expected) << c.messages;
  }
  json no_messages = {{"messages", "hi"}};
  // When messages is not an array the edit reports false and must leave the body untouched.
  EXPECT_FALSE(apply_system_prompt(no_messages, "P", SystemPromptMode::Replace));
  EXPECT_EQ(no_messages.dump(), R"({"messages":"hi"})");
}

TEST(HeaderMutationRules, ApplyAddSetRemoveAndRefusals) {
  using Op = HeaderMutation::Operation;
  HeaderMap h{{"x-a", "1"}};
  // The result says whether the map was changed: Add does not overwrite an existing header and
  // gives false, with the old value checked next.
  EXPECT_EQ(apply_mutation(h, {"x-a", "2", Op::Add}), false);
  EXPECT_EQ(h["x-a"], "1");
  EXPECT_EQ(apply_mutation(h, {"x-b", "2", Op::Add}), true);
  // Set gives true even though the value is already "1", so true does not mean that the value
  // differs.
  EXPECT_EQ(apply_mutation(h, {"x-a", "1", Op::Set}), true);
  EXPECT_EQ(apply_mutation(h, {"x-none", {}, Op::Remove}), false);
  EXPECT_EQ(apply_mutation(h, {"x-b", "ignored", Op::Remove}), true);
  EXPECT_EQ(apply_mutation(h, {"X-A", "z", Op::Set}), true);  // names match exactly as written
  // x-a and X-A are now two entries and x-b is gone. The restricted names below are matched
  // without regard to case, unlike the map's own keys.
  EXPECT_EQ(h.size(), 2u);

  struct Refusal {
    HeaderMutation m;
    const char* error;
  } refusals[] = {
      {{"", "v"}, "Header name cannot be empty"},
      {{"CONTENT-Type", "x"},
       "Header 'CONTENT-Type' is restricted and cannot be mutated by plugins"},
      {{"Connection", "close"},
       "Header 'Connection' is restricted and cannot be mutated by plugins"},
      {{"Transfer-Encoding", "gzip"},
       "Header 'Transfer-Encoding' is restricted and cannot be mutated by plugins"},
      {{"x-c", {}, Op::Set}, "Set operation requires a value"},
      {{"x-c", {}, Op::Add}, "Add operation requires a value"},
  };
  for (const auto& r : refusals) {
    auto result = apply_mutation(h, r.m);
    ASSERT_FALSE(result) << r.error;
    // The message repeats the header name as the caller wrote it, even though the lookup ignored
    // its case.
    EXPECT_EQ(result.error(), r.error);
  }
}

TEST(HeaderMutationRules, ParsesMutationsAndSkipsHeaderless) {
  plovrek::testing::LogCapture cap;
  auto list = yaml(R"([
    {header: x-a, value: "1", operation: add, phase: response},
    {operation: remove},
    {header: x-b, operation: Remove, phase: BOTH, value: 3},
    {header: x-c, phase: both, value: ""},
  ])");
  auto parsed = parse_mutations(list.items());
  // The second entry has no header and is dropped, so from here on the parsed indexes run one
  // behind the list: parsed[1] is x-b.
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].operation, HeaderMutation::Operation::Add);
  EXPECT_EQ(parsed[0].phase, HeaderMutation::Phase::Response);
  // Operation and phase names are case-sensitive. "Remove" and "BOTH" are not recognised and fall
  // back to Set and Request without an event, and the number 3 is not taken as a string value.
  EXPECT_EQ(parsed[1].operation, HeaderMutation::Operation::Set);
  EXPECT_EQ(parsed[1].phase, HeaderMutation::Phase::Request);
  EXPECT_EQ(parsed[1].value, std::nullopt);
  // An empty string is a value of its own, distinct from the missing one above, so Set can use it.
  EXPECT_EQ(parsed[2].value, "");
  EXPECT_EQ(parsed[2].phase, HeaderMutation::Phase::Both);
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Header mutation missing 'header' field; skipping");
  // The logged "1" agrees with the skipped entry's zero-based place in the configured list, which
  // lets the reader of the log find it.
  EXPECT_EQ(events[0].fields.at(0).second, "1");
}

}  // namespace
}  // namespace plovrek::routing::plugins
