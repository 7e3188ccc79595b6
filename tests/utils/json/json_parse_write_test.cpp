#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/json/parse.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/write.hpp"
#include "utils/number_format.hpp"

namespace plovrek::utils::json {
namespace {

std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The library's own parser, the reference the module's reader must agree with.
std::optional<nlohmann::json> library_parse(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Equal values whose numbers also have equal classes (the library's == ignores them).
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
  } else if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!same_value(it.value(), b.at(it.key()))) return false;
    }
  }
  return true;
}

TEST(JsonFloatText, ShortestRoundTripForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},         {0.7, "0.7"},         {100.0, "100.0"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {2.5e-7, "2.5e-7"},   {-1.5, "-1.5"},
      {0.0, "0.0"},         {1.5e300, "1.5e300"}, {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_format::json(c.value), c.text) << c.text;
    std::string out;
    write_float(c.value, out);
    EXPECT_EQ(out, c.text);
    // What is written reads back to the same double.
    auto parsed = parse(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    EXPECT_EQ(parsed->get<double>(), c.value);
  }
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
  nlohmann::json value = {{"a", std::numeric_limits<double>::quiet_NaN()},
                          {"b", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(to_text(value), R"({"a":null,"b":null})");
}

TEST(JsonWrite, CompactWithSortedKeysAndNumberClasses) {
  auto value = parse(R"( { "z" : [1, -2, 3.0, true, null], "a" : {"y": "s", "x": {}} } )");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_text(*value), R"({"a":{"x":{},"y":"s"},"z":[1,-2,3.0,true,null]})");
}

TEST(JsonWrite, EscapesStringsAndReplacesInvalidUtf8) {
  std::string out;
  write_string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f/\x7f\xc3\xbc", out);
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f/\x7f\xc3\xbc\"");
  out.clear();
  write_string(
      "a\xff"
      "b\xc3",
      out);
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  // Runs of plain bytes are copied eight at a time: a byte that needs care is found wherever it
  // sits in a word, and read back the same.
  const std::pair<std::string, std::string> cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"\xc3\xbc", "\xc3\xbc"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xff", "\xEF\xBF\xBD"},
      // Two in a row: a word's first flagged byte is exact, the ones after it are looked at anew.
      {"\x01\"", "\\u0001\\\""},
      {"\xc3\xbc\n\\", "\xc3\xbc\\n\\\\"},
  };
  for (const auto& [raw, written] : cases) {
    for (std::size_t at = 0; at <= 16; ++at) {
      const std::string text = std::string(at, 'a') + raw + std::string(24 - at, 'b');
      out.clear();
      write_string(text, out);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + written + std::string(24 - at, 'b') + "\"")
          << at;
      if (raw == "\xff") continue;
      Reader reader(out);
      auto read = reader.read_string();
      ASSERT_TRUE(read.has_value()) << at;
      EXPECT_EQ(*read, text) << at;
    }
  }
}

TEST(JsonParse, KeepsLastOfEqualKeysAndNumberClasses) {
  auto value =
      parse(R"({"k":1,"k":2,"u":18446744073709551615,"s":-5,"f":1e2,"big":18446744073709551616})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["k"], 2);
  EXPECT_EQ((*value)["u"].type(), nlohmann::json::value_t::number_unsigned);
  EXPECT_EQ((*value)["s"].type(), nlohmann::json::value_t::number_integer);
  EXPECT_EQ((*value)["f"].type(), nlohmann::json::value_t::number_float);
  EXPECT_EQ((*value)["big"].type(), nlohmann::json::value_t::number_float);
}

// Keys repeated in the outermost object are reported once per repeat, the last value staying;
// repeats deeper down are not. A short text (the module's reader) and one above the reader's size
// (the library's parser) report the same.
TEST(JsonParse, ReportsRepeatedTopLevelKeysOnEitherReader) {
  const std::string body = R"("a":1,"provider":{"x":1},"b":{"a":1,"a":2},"a":2,"provider":"p","a":3)";
  const std::string padding(1100 * 1024, 'x');
  const std::string short_text = "{" + body + "}";
  const std::string long_text = "{" + body + R"(,"pad":")" + padding + R"("})";
  for (const std::string& text : {short_text, long_text}) {
    std::vector<std::string> repeated;
    auto value = parse_document(text, &repeated);
    ASSERT_TRUE(value.has_value()) << text.size();
    EXPECT_EQ((*value)["a"], 3);
    EXPECT_EQ((*value)["provider"], "p");
    EXPECT_EQ((*value)["b"]["a"], 2);
    EXPECT_EQ(repeated, (std::vector<std::string>{"a", "provider", "a"})) << text.size();
  }
  std::vector<std::string> none;
  ASSERT_TRUE(parse_document(R"([{"a":1,"a":2}])", &none).has_value());
  EXPECT_TRUE(none.empty());
  // A refused text reports nothing repeated, and its error is the library's.
  std::vector<std::string> refused;
  auto bad = parse_document(R"({"a":1,"a":2,})", &refused);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, parse(R"({"a":1,"a":2,})").error());
}

// Documents are read by the module's own reader first and by the library's parser when it
// refuses: both must accept the same texts with the same values.
TEST(JsonParse, AcceptsWhatTheLibraryAcceptsWithTheSameValues) {
  const std::string long_text(5000, 'x');
  const std::string too_deep = nested_arrays(128);
  const std::string documents[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"e","f":[]},"g":{}})",
      R"([0,-0,5,-5,18446744073709551615,18446744073709551616,-9223372036854775808,)"
      R"(-9223372036854775809,1.0,1e2,-1.5E-3,0.1,123456789012345678901234567890])",
      R"({"s":"a\"b\\c\/d\b\f\n\r\t \u0000 \u00fc\u20ac \ud83d\ude00 )"
      "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80 \x7f\"}",
      "\xEF\xBB\xBF {\"a\" : 1 ,\n\t\"a\":\r\n2 } ",
      "{\"long\":\"" + long_text + "\",\"after\":\"" + long_text + "\\n\"}",
      nested_arrays(127),
      // Refused by both.
      "",
      " ",
      "{\"a\":1,}",
      "[1 2]",
      "[1,]",
      "{\"a\" 1}",
      "{1:2}",
      "\"\\ud800\"",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"a\x01\"",
      "[01]",
      "[1e400]",
      "{} x",
      "[\"unterminated",
      "tru",
      "nul",
  };
  for (const std::string& text : documents) {
    auto ours = parse_document(text);
    auto reference = library_parse(text);
    ASSERT_EQ(ours.has_value(), reference.has_value()) << text.substr(0, 80);
    if (ours) {
      EXPECT_TRUE(same_value(*ours, *reference)) << text.substr(0, 80);
    }
  }
  EXPECT_FALSE(parse_document(too_deep).has_value());  // the library alone has no depth bound
}

// The library's lexer takes a NUL byte for the end of the input; parse_document does not, on
// either of its readers: a document followed by a NUL is refused like one followed by any other
// byte.
TEST(JsonParse, ANulAfterTheDocumentIsRefusedAsTrailingCharacters) {
  const std::string nul(1, '\0');
  const std::string padding(1100 * 1024, 'x');  // past the module's reader, to the library's
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1})", nul},
      {R"({"a":1})", " " + nul},
      {R"({"a":1})", nul + "x"},
      {R"({"a":1})", "\n" + nul + R"({"b":2})"},
      {R"({"a":")" + padding + R"("})", nul + "x"},
  };
  for (const auto& [document, rest] : cases) {
    SCOPED_TRACE(std::to_string(document.size()) + " bytes, then " + std::to_string(rest.size()));
    const std::string text = document + rest;
    ASSERT_TRUE(library_parse(text).has_value());  // what the library alone accepts
    auto value = parse_document(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, ParseError::Kind::Invalid);
    EXPECT_TRUE(value.error().text.starts_with("trailing characters at line "))
        << value.error().text;
    // As for another byte there.
    std::string other = text;
    other[document.size() + rest.find('\0')] = 'y';
    EXPECT_FALSE(parse_document(other).has_value());
  }
  EXPECT_EQ(parse_document(std::string_view("{}\n \0", 5)).error().text,
            "trailing characters at line 2 column 2");
  // Inside a string a NUL must be escaped; escaped it is a character like another.
  EXPECT_FALSE(parse_document("[\"a" + nul + "\"]").has_value());
  EXPECT_EQ(parse_document(R"(["a\u0000"])")->at(0), std::string("a") + nul);
}

TEST(JsonParse, ErrorsAreTextsWithoutLibraryTag) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"\xff\"", "1e400"}) {
    auto value = parse(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_FALSE(value.error().empty());
    EXPECT_EQ(value.error().find("[json.exception"), std::string::npos) << value.error();
  }
}

TEST(JsonParse, NestingIsBoundedAt127Levels) {
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  auto refused = parse(nested_arrays(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded");
  // A hostile depth is refused without building it.
  auto deep = parse(nested_arrays(100000));
  ASSERT_FALSE(deep.has_value());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"x\":";
  EXPECT_FALSE(parse(objects).has_value());
}

// `count` copies of `element` in an array; an array holds count + 1 values.
std::string array_of(std::size_t count, std::string_view element) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + "]";
}

std::string repeated(std::size_t count, std::string_view piece) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// An object of `count` distinct short keys, each with the value 0.
std::string tiny_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

TEST(JsonParse, ValuesAreBoundedBeforeAnythingIsBuilt) {
  std::string deep;
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) deep += "{\"a\":[";
  deep += "0";
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) deep += "]}";
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"just under", array_of(kMaxValues - 1, "0"), true},
      {"one over", array_of(kMaxValues, "0"), false},
      {"many tiny keys", tiny_keys(kMaxValues), false},
      {"deep but small", deep, true},
      // Commas, brackets and escaped quotes inside a string are no values.
      {"structure inside a string", "[\"" + repeated(kMaxValues, R"(,[{\"\\)") + "\"]", true},
      // An empty array is one value without elements: counted as holding one, half the limit of
      // them would pass it.
      {"empty arrays", array_of(kMaxValues / 2, "[]"), true},
      {"empty arrays over", array_of(kMaxValues, "[]"), false},
  };
  for (const auto& c : cases) {
    auto value = parse_document(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name;
    if (!value) {
      EXPECT_EQ(value.error().kind, ParseError::Kind::TooLarge) << c.name;
      EXPECT_EQ(value.error().text, "the document holds more than 1000000 JSON values") << c.name;
    }
    // The pull reader counts the same values.
    Reader reader(c.text);
    auto skipped = reader.skip_value();
    EXPECT_EQ(skipped.has_value(), c.accepted) << c.name;
    if (!skipped) {
      EXPECT_EQ(skipped.error(), "the document holds more than 1000000 JSON values") << c.name;
    }
  }
  EXPECT_EQ(parse_document("{").error().kind, ParseError::Kind::Invalid);
}

TEST(JsonParse, EstimatedBytesCountNodesKeysAndLongStrings) {
  const std::string long_text(1000, 'x');
  auto value = parse(R"({"short":"s","long":")" + long_text + R"(","list":[1,2,3]})");
  ASSERT_TRUE(value.has_value());
  const std::size_t bytes = estimated_bytes(*value);
  EXPECT_GT(bytes, long_text.size());
  EXPECT_LT(bytes, long_text.size() + 1000);
  // A member takes more than an element: its tree node and key.
  EXPECT_GT(estimated_bytes(*parse(tiny_keys(100))),
            estimated_bytes(*parse(array_of(100, "0"))) + 100 * sizeof(std::string));
}

// Both paths classify number literals the same way and accept the same texts.
TEST(JsonReader, ClassifiesNumbersLikeTheValueParser) {
  const char* literals[] = {"0",
                            "-0",
                            "5",
                            "18446744073709551615",
                            "18446744073709551616",
                            "-9223372036854775808",
                            "-9223372036854775809",
                            "1.0",
                            "1e2",
                            "-1.5E-3",
                            "100.0",
                            "0.1",
                            "1E+2",
                            "123456789012345678901234567890"};
  for (const char* literal : literals) {
    auto value = library_parse(literal);
    ASSERT_TRUE(value.has_value()) << literal;
    Reader reader(literal);
    auto read = reader.read_value();
    ASSERT_TRUE(read.has_value()) << literal;
    EXPECT_EQ(read->type(), value->type()) << literal;
    EXPECT_EQ(*read, *value) << literal;
  }
  for (const char* bad : {"01", "-", "1.", ".5", "1e", "+1", "1e400", "-1e400"}) {
    EXPECT_FALSE(library_parse(bad).has_value()) << bad;
    Reader reader(bad);
    auto read = reader.read_value();
    EXPECT_FALSE(read.has_value() && reader.finish().has_value()) << bad;
  }
}

TEST(JsonReader, StringsMatchTheValueParser) {
  const char* texts[] = {R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00fc\u20ac")", R"("\ud83d\ude00")",
                         "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\""};
  for (const char* text : texts) {
    auto value = library_parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    Reader reader(text);
    auto read = reader.read_string();
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, value->get<std::string>());
  }
  for (const char* bad :
       {"\"\x01\"", R"("\x")", R"("\ud83d")", R"("\ude00")", "\"\xc0\xaf\"", "\"abc"}) {
    EXPECT_FALSE(library_parse(bad).has_value()) << bad;
    Reader reader(bad);
    EXPECT_FALSE(reader.read_string().has_value()) << bad;
  }
}

TEST(JsonReader, KeepsRepeatedKeysVisibleAndReportsPosition) {
  Reader reader("{\"a\":1,\n  \"a\":2}");
  ASSERT_TRUE(reader.begin_object().has_value());
  auto first = reader.next_key();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "a");
  ASSERT_TRUE(reader.skip_value().has_value());
  auto second = reader.next_key();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, "a");
  EXPECT_EQ(reader.position_suffix(), " at line 2 column 7");
}

TEST(JsonReader, NestingTrailingCharactersAndCommas) {
  const std::string deepest = nested_arrays(127);
  Reader ok(deepest);
  EXPECT_TRUE(ok.read_value().has_value());
  const std::string too_deep = nested_arrays(128);
  Reader deep(too_deep);
  auto refused = deep.read_value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded");

  Reader trailing("{} x");
  ASSERT_TRUE(trailing.read_value().has_value());
  auto finished = trailing.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "trailing characters");
  EXPECT_EQ(trailing.position_suffix(), " at line 1 column 4");

  const std::string with_bom = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_TRUE(parse(with_bom).has_value());
  Reader bom(with_bom);
  EXPECT_EQ(bom.read_value(), parse(with_bom));

  Reader spaces("{} \n\t\r ");
  ASSERT_TRUE(spaces.read_value().has_value());
  EXPECT_TRUE(spaces.finish().has_value());

  for (const char* bad : {"[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "[", "{\"a\":"}) {
    Reader reader(bad);
    EXPECT_FALSE(reader.read_value().has_value()) << bad;
  }
}

}  // namespace
}  // namespace plovrek::utils::json
