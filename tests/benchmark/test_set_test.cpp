// Decoding of the test-set and workload files in both encodings.
#include "benchmark/test_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmark/decode/document.hpp"

namespace plovrek::benchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each instance a directory of its own, so tests can reuse names such as "cases.yaml"
// without meeting each other's files. The destructor deletes the directory, so returned paths must
// not outlive the object.
class TempDir {
 public:
  TempDir() {
    // The template needs a writable buffer, because mkdtemp replaces the X characters in place.
    std::string pattern = (fs::temp_directory_path() / "plovrek-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the loader opens the file.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Turns both outcomes into a string, so tables of failures can be compared as text. "<loaded>"
// marks success and makes an unexpected success readable in the failure output. The file is gone
// after the call, but the error text has been copied out by then.
std::string set_error(const std::string& name, const std::string& text) {
  TempDir dir;
  auto loaded = LabeledTestSet::from_file(dir.write(name, text));
  return loaded ? "<loaded>" : loaded.error().to_string();
}

// The same conversion as set_error, for workload files.
std::string workload_error(const std::string& name, const std::string& text) {
  TempDir dir;
  auto loaded = BenchmarkWorkload::from_file(dir.write(name, text));
  return loaded ? "<loaded>" : loaded.error().to_string();
}

// The unquoted 007, 42 and 7 stand where text is wanted, while 0x10 and +5 stand where a number is
// wanted, so the target field decides how a scalar is read. The second case leaves out the model
// of its input and adds an unknown key with nested values, which must be skipped without an error.
constexpr const char* kYamlSet = R"(name: set
description: two cases
test_cases:
  - id: 007
    input:
      model: m
      messages:
        - role: user
          content: 42
    expected_model: m-math
    expected_decision: math-route
    prompt_tokens: 0x10
  - id: 7
    input:
      messages: []
    expected_model: m
    expected_decision: "null"
    completion_tokens: +5
    unknown: [1, {a: 2}]
)";

TEST(TestSetFile, YamlReadsScalarsByStyle) {
  TempDir dir;
  auto set = LabeledTestSet::from_file(dir.write("cases.yaml", kYamlSet));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->name, "set");
  EXPECT_EQ(set->description, "two cases");
  ASSERT_EQ(set->test_cases.size(), 2u);
  const auto& first = set->test_cases[0];
  // The text is taken as written. Going through a number would lose the zeros and give "7".
  EXPECT_EQ(first.id, "007");
  EXPECT_EQ(first.input.model, "m");
  // Stops the test before messages[0] is read from a list that could be empty.
  ASSERT_EQ(first.input.messages.size(), 1u);
  EXPECT_EQ(first.input.messages[0].content, "42");
  // Hexadecimal is accepted for number fields: 0x10 is 16.
  EXPECT_EQ(first.prompt_tokens, 16u);
  EXPECT_EQ(first.completion_tokens, std::nullopt);
  const auto& second = set->test_cases[1];
  EXPECT_EQ(second.id, "7");
  // A model left out of the input becomes an empty string and not an error.
  EXPECT_EQ(second.input.model, "");
  EXPECT_EQ(second.expected_decision, "null");  // quoted: text
  EXPECT_EQ(second.completion_tokens, 5u);
}

// An optional field is absent for each null form used here: ~, nothing after the colon, and NULL
// in capitals. The same empty value means something else for other types: an empty string for
// expected_model and an empty list for messages.
TEST(TestSetFile, YamlAbsentOptionalsAndEmptyValues) {
  TempDir dir;
  auto set = LabeledTestSet::from_file(dir.write("cases.yml", R"(name: s
test_cases:
  - id: a
    input: &in
      messages:
        - {role: user, content: hi}
    expected_model: m
    expected_decision: ~
  - id: b
    input: *in
    expected_model: m
    expected_decision:
  - id: c
    input: {messages: }
    expected_model:
    expected_decision: NULL
)"));
  ASSERT_TRUE(set) << set.error().to_string();
  ASSERT_EQ(set->test_cases.size(), 3u);
  for (const auto& c : set->test_cases) EXPECT_EQ(c.expected_decision, std::nullopt) << c.id;
  EXPECT_EQ(set->test_cases[1].input.messages.size(), 1u);  // the alias is a full copy
  EXPECT_TRUE(set->test_cases[2].input.messages.empty());
  EXPECT_EQ(set->test_cases[2].expected_model, "");

  // A key with nothing after it gives an empty list. An explicit ~ in the same place is refused,
  // as the "list as null" case of YamlFailures shows.
  auto empty = LabeledTestSet::from_file(dir.write("empty.yaml", "name: e\ntest_cases:\n"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->test_cases.empty());
}

// One row of a failure table, shared by the YAML and JSON tests. The label appears just in the
// failure output.
struct ErrorCase {
  const char* label;
  const char* text;
  const char* message;  // a part of the error
};

TEST(TestSetFile, YamlFailures) {
  // Some neighbours differ by little. 4294967296 is 2^32, one more than a u32 can hold. 010 is
  // neither octal nor ten but a string, so it is refused, as is a quoted number. An input with
  // nothing after the colon counts as a record without fields and lacks messages, while ~ in place
  // of a record is a type error. A lone document marker counts as an empty record and lacks name,
  // while an empty or comment-only file ends too early.
  const std::vector<ErrorCase> cases = {
      {"no test_cases", "name: s\n", "missing field `test_cases`"},
      {"first missing field only", "name: s\ntest_cases:\n  - {foo: 1}\n",
       "test_cases[0]: missing field `id` at line 3 column 5"},
      {"duplicate id",
       "name: s\ntest_cases:\n  - id: a\n    id: b\n    input: {messages: []}\n"
       "    expected_model: m\n",
       "test_cases[0]: duplicate field `id` at line 4 column 5"},
      {"duplicate optional after null", "name: s\ndescription: ~\ndescription: x\ntest_cases: []\n",
       "duplicate field `description`"},
      {"content list",
       "name: s\ntest_cases:\n  - id: a\n    input:\n      messages:\n        - role: user\n"
       "          content: [x]\n    expected_model: m\n",
       "test_cases[0].input.messages[0].content: invalid type: sequence, expected a string"},
      {"negative tokens",
       "name: s\ntest_cases:\n  - {id: a, input: {messages: []}, "
       "expected_model: m, prompt_tokens: -1}\n",
       "invalid value: integer `-1`, expected u32"},
      {"tokens beyond u32",
       "name: s\ntest_cases:\n  - {id: a, input: {messages: []}, "
       "expected_model: m, prompt_tokens: 4294967296}\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"leading zero",
       "name: s\ntest_cases:\n  - {id: a, input: {messages: []}, "
       "expected_model: m, prompt_tokens: 010}\n",
       "invalid type: string \"010\", expected u32"},
      {"quoted number",
       "name: s\ntest_cases:\n  - {id: a, input: {messages: []}, "
       "expected_model: m, prompt_tokens: '5'}\n",
       "invalid type: string \"5\", expected u32"},
      {"fraction",
       "name: s\ntest_cases:\n  - {id: a, input: {messages: []}, "
       "expected_model: m, completion_tokens: 1.5}\n",
       "invalid type: floating point `1.5`, expected u32"},
      {"record as sequence", "name: s\ntest_cases:\n  - [a, b]\n",
       "test_cases[0]: invalid type: sequence, expected struct LabeledTestCase"},
      {"record as null", "name: s\ntest_cases:\n  - ~\n",
       "invalid type: unit value, expected struct LabeledTestCase"},
      {"input without messages",
       "name: s\ntest_cases:\n  - id: a\n    input:\n    expected_model: m\n",
       "test_cases[0].input: missing field `messages`"},
      {"list as null", "name: s\ntest_cases: ~\n", "invalid type: unit value, expected a sequence"},
      {"key not a scalar", "name: s\n? [k]\n: v\ntest_cases: []\n",
       "invalid type: sequence, expected field identifier"},
      {"root not a record", "- a\n", "invalid type: sequence, expected struct LabeledTestSet"},
      {"empty file", "", "EOF while parsing a value"},
      {"comments only", "# nothing\n", "EOF while parsing a value"},
      {"document marker only", "---\n", "missing field `name`"},
      {"two documents", "name: a\ntest_cases: []\n---\nname: b\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    const std::string error = set_error("cases.yaml", c.text);
    EXPECT_THAT(error, HasSubstr(c.message)) << c.label;
  }
  // Compared in full, because errors at the top level must carry neither a path nor a position.
  // The substring checks above would not notice an addition.
  EXPECT_EQ(set_error("cases.yaml", ""), "EOF while parsing a value");
  EXPECT_EQ(set_error("cases.yaml", "name: s\n"), "missing field `test_cases`");
}

// a0 holds 10 scalars and each further level refers ten times to the one below, so a1 stands for
// 100 and a8 for 10^9, from a text of a few hundred bytes. The limit of 1000000 nodes is reached
// long before that.
TEST(TestSetFile, YamlAliasBombIsRefusedByTheNodeCap) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 8; ++level) {
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i)
      text += std::string(i ? ", " : "") + "*a" + std::to_string(level - 1);
    text += "]\n";
  }
  // The required fields are there and unknown keys are otherwise skipped, so nothing but the limit
  // can make this file fail. It also shows that the limit covers values under keys that are not
  // used.
  text += "name: s\ntest_cases: []\n";
  EXPECT_THAT(set_error("bomb.yaml", text),
              HasSubstr("YAML alias expansion exceeds 1000000 nodes"));
}

// Records may be objects or arrays, even mixed in one list. The positions of a case are id, input,
// expected model, expected decision, prompt tokens, completion tokens; an input is model then
// messages, and a message is role then content. The third case stops after four elements, which is
// allowed because the two token counts may be left off the end.
constexpr const char* kJsonSet = R"({
  "name": "set",
  "description": null,
  "test_cases": [
    {"id": "a", "input": {"messages": [{"role": "user", "content": "hi"}]},
     "expected_model": "m", "expected_decision": "r", "prompt_tokens": 3},
    ["b", ["", [["user", "x"]]], "m", null, 1, 2],
    ["c", {"messages": []}, "m", "r"]
  ]
}
)";

TEST(TestSetFile, JsonObjectsAndPositionalRecords) {
  TempDir dir;
  auto set = LabeledTestSet::from_file(dir.write("cases.json", kJsonSet));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->description, std::nullopt);
  ASSERT_EQ(set->test_cases.size(), 3u);
  EXPECT_EQ(set->test_cases[0].prompt_tokens, 3u);
  // Checks the second case, where record, input and message are all arrays, so a shifted position
  // would show up in one of these fields.
  EXPECT_EQ(set->test_cases[1].id, "b");
  EXPECT_EQ(set->test_cases[1].input.messages[0].content, "x");
  EXPECT_EQ(set->test_cases[1].completion_tokens, 2u);
  EXPECT_EQ(set->test_cases[2].expected_decision, "r");
  EXPECT_EQ(set->test_cases[2].prompt_tokens, std::nullopt);
  EXPECT_EQ(set->test_cases[2].completion_tokens, std::nullopt);
}

// In arrays the reported length is the position of the first element that may not be left out, not
// the number of elements given. An empty input array reports 1, because the model at position 0 is
// optional and messages at position 1 is not. A case needs its decision at position 3, if only as
// null. Unlike YAML, a number is not accepted as text, and a byte-order mark in front of the
// object is an error.
TEST(TestSetFile, JsonFailures) {
  const std::vector<ErrorCase> cases = {
      {"three elements", R"({"name": "s", "test_cases": [["a", {"messages": []}, "m"]]})",
       "invalid length 3, expected struct LabeledTestCase with 6 elements"},
      {"empty input array", R"({"name": "s", "test_cases": [["a", [], "m", null]]})",
       "invalid length 1, expected struct TestInput with 2 elements"},
      {"three-element message",
       R"({"name": "s", "test_cases": [["a", {"messages": [["user", "x", "y"]]}, "m", null]]})",
       "trailing characters"},
      {"numeric id", R"({"name": "s", "test_cases": [{"id": 7}]})",
       "invalid type: integer `7`, expected a string"},
      {"content list",
       R"({"name": "s", "test_cases": [["a", {"messages": [["user", ["x"]]]}, "m", null]]})",
       "expected a string"},
      {"numeric content",
       R"({"name": "s", "test_cases": [["a", {"messages": [["user", 42]]}, "m", null]]})",
       "invalid type: integer `42`, expected a string"},
      {"duplicate id", R"({"name": "s", "test_cases": [{"id": "a", "id": "b"}]})",
       "duplicate field `id`"},
      {"tokens beyond u32",
       R"({"name": "s", "test_cases": [["a", {"messages": []}, "m", null, 4294967296]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative tokens",
       R"({"name": "s", "test_cases": [["a", {"messages": []}, "m", null, -1]]})",
       "invalid value: integer `-1`, expected u32"},
      {"list as null", R"({"name": "s", "test_cases": null})",
       "invalid type: null, expected a sequence"},
      {"second value", R"({"name": "s", "test_cases": []} {})", "trailing characters at line 1"},
      {"missing test_cases", R"({"name": "s"})", "missing field `test_cases`"},
      {"empty", "", "EOF while parsing a value"},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\": \"s\", \"test_cases\": []}",
       "at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(set_error("cases.json", c.text), HasSubstr(c.message)) << c.label;
  }
  // White space after the value is fine; nothing else is.
  EXPECT_EQ(set_error("cases.json", "{\"name\": \"s\", \"test_cases\": []}\r\n\t "), "<loaded>");
}

TEST(TestSetFile, EncodingFollowsTheExactExtension) {
  // JSON text is valid YAML flow: under any other name the YAML rules apply (a number is text).
  const std::string json = R"({"name": "s", "test_cases": [{"id": 7, "input": {"messages": []},
    "expected_model": "m"}]})";
  // Only the exact lower-case extension selects JSON. A name that is just ".json" counts as having
  // no extension. The numeric id tells the two decoders apart: YAML takes 7 as text, JSON refuses
  // it below.
  for (const char* name : {"cases.JSON", "cases.Json", "cases", "cases.yml", ".json", "cases."}) {
    EXPECT_EQ(set_error(name, json), "<loaded>") << name;
  }
  EXPECT_THAT(set_error("cases.json", json), HasSubstr("expected a string"));
  // The last path component decides, so an extension on a directory has no influence.
  EXPECT_TRUE(decode::is_json_path("dir.yaml/cases.json"));
  EXPECT_FALSE(decode::is_json_path("dir.json/cases"));
}

TEST(TestSetFile, ReadErrorsCarryOnlyTheSystemText) {
  TempDir dir;
  // The directory exists and the file does not, so the failure comes from opening the file.
  auto missing = LabeledTestSet::from_file((dir.path() / "missing.yaml").string());
  ASSERT_FALSE(missing);
  // Compared in full: the text must not contain the path, so a caller who wants the path in the
  // message has to add it.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // The byte 0xff cannot occur in valid UTF-8, so reading fails before any YAML is parsed.
  EXPECT_EQ(set_error("bad.yaml", "name: \xff\n"), "stream did not contain valid UTF-8");
  // A directory is given as the file. Code 21 is "is a directory" on Linux.
  auto directory = BenchmarkWorkload::from_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().to_string(), HasSubstr("(os error 21)"));
}

TEST(WorkloadFile, DefaultsWidthsAndNulls) {
  TempDir dir;
  auto only_name = BenchmarkWorkload::from_file(dir.write("w.yaml", "name: w\n"));
  ASSERT_TRUE(only_name);
  // An absent concurrency becomes 1, while the other two numbers stay unset.
  EXPECT_EQ(only_name->concurrency, 1u);
  EXPECT_EQ(only_name->duration_secs, std::nullopt);
  EXPECT_EQ(only_name->requests_per_second, std::nullopt);

  // 4294967296 does not fit into 32 bits, so loading it proves that duration_secs is wider than
  // the u32 fields. A concurrency of 0 is kept as given and not raised to the default.
  auto wide = BenchmarkWorkload::from_file(
      dir.write("w2.yaml", "name: w\nduration_secs: 4294967296\nconcurrency: 0\n"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->duration_secs, 4294967296u);
  EXPECT_EQ(wide->concurrency, 0u);

  // The array has one element but the error speaks of length 2, for the number names the position
  // where a required element was missed.
  auto positional = BenchmarkWorkload::from_file(dir.write("w.json", R"(["w"])"));
  EXPECT_THAT(positional ? "" : positional.error().to_string(),
              HasSubstr("invalid length 2, expected struct BenchmarkWorkload with 4 elements"));

  // Null is not the same as absent: leaving the key out gives the default of 1, writing null is an
  // error in both encodings.
  EXPECT_THAT(workload_error("w.yaml", "name: w\nconcurrency: ~\n"),
              HasSubstr("concurrency: invalid type: unit value, expected u32"));
  EXPECT_THAT(workload_error("w.json", R"({"name": "w", "concurrency": null})"),
              HasSubstr("invalid type: null, expected u32"));
  EXPECT_THAT(workload_error("w.yaml", "name: w\nrequests_per_second: 1.5\n"),
              HasSubstr("expected u32"));
  EXPECT_THAT(workload_error("w.yaml", "concurrency: 2\n"), HasSubstr("missing field `name`"));
}

}  // namespace
}  // namespace plovrek::benchmark
