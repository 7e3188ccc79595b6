/*
 * Exercises the YAML parser from single scalars up to whole documents, and the conversion of its
 * tree to JSON. Most tests go through three helpers: one expects a tree, one expects an error, and
 * one wraps a scalar in a small mapping and hands back its value. Error tests compare the exact
 * message and usually the line and column, both counted from 1, so a change of wording or marks
 * shows up here.
 */
#include "utils/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace plovrek::utils::yaml {
namespace {

using Kind = YamlValue::Kind;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// caller gets a default YamlValue and its test goes on.
YamlValue parse_ok(std::string_view text, ParseOptions options = {}) {
  auto parsed = parse(text, options);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : YamlValue();
}

// The reverse of parse_ok: text that parses fails the test and yields an empty error, so the
// result is never read from a successful parse.
error::YamlError parse_error(std::string_view text, ParseOptions options = {}) {
  auto parsed = parse(text, options);
  EXPECT_FALSE(parsed.has_value()) << text;
  return parsed ? error::YamlError{} : parsed.error();
}

// Empty text becomes "v: ", a key with no value, which is how null is tested. The value is
// returned as a copy because doc ends with this call.
YamlValue scalar(std::string_view text) {
  YamlValue doc = parse_ok("v: " + std::string(text));
  const YamlValue* v = doc.find("v");
  return v ? *v : YamlValue();
}

TEST(YamlScalars, ResolveByCoreSchema) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // Quotes and block style make a string whatever the content, unless a standard tag decides the
  // kind, as in !!int "7". Case matters too: "True" is a boolean but "tRUE" is a string.
  const Case cases[] = {
      {"~", Kind::Null},
      {"null", Kind::Null},
      {"Null", Kind::Null},
      {"NULL", Kind::Null},
      {"", Kind::Null},
      {"true", Kind::Bool},
      {"True", Kind::Bool},
      {"FALSE", Kind::Bool},
      {"yes", Kind::String},
      {"no", Kind::String},
      {"on", Kind::String},
      {"off", Kind::String},
      {"tRUE", Kind::String},
      {"12", Kind::Int},
      {"+12", Kind::Int},
      {"-12", Kind::Int},
      {"0o17", Kind::Int},
      {"0x1F", Kind::Int},
      {"0x", Kind::String},
      {"0o8", Kind::String},
      {"1.5", Kind::Float},
      {"1.", Kind::Float},
      {".5", Kind::Float},
      {"1e3", Kind::Float},
      {"-1.5E-3", Kind::Float},
      {".inf", Kind::Float},
      {"-.Inf", Kind::Float},
      {"+.INF", Kind::Float},
      {".nan", Kind::Float},
      {".NaN", Kind::Float},
      {"1e", Kind::String},
      {"1_000", Kind::String},
      {"'5'", Kind::String},
      {"\"true\"", Kind::String},
      {"'~'", Kind::String},
      {"|\n  12\n", Kind::String},
      {"!!str 5", Kind::String},
      {"!!int \"7\"", Kind::Int},
      {"!!float 3", Kind::Float},
      {"!!null ''", Kind::Null},
      {"!!bool 'true'", Kind::Bool},
      {"!x 5", Kind::Tagged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(c.text).kind(), c.kind) << c.text;
  }
}

// Integers run from -2^63 to 2^64-1; one step beyond either end the number is still accepted, but
// as a float.
TEST(YamlScalars, IntegerRangesAndValues) {
  EXPECT_EQ(scalar("0x1F").unsigned_value(), 31u);
  EXPECT_EQ(scalar("0o17").unsigned_value(), 15u);
  EXPECT_EQ(scalar("18446744073709551615").unsigned_value(), 18446744073709551615u);
  EXPECT_TRUE(scalar("-1").is_negative());
  EXPECT_EQ(scalar("-9223372036854775808").signed_value(), INT64_MIN);
  // Outside both integer ranges: a float.
  EXPECT_EQ(scalar("18446744073709551616").kind(), Kind::Float);
  EXPECT_EQ(scalar("-9223372036854775809").kind(), Kind::Float);
  EXPECT_DOUBLE_EQ(scalar("18446744073709551616").float_value(), 18446744073709551616.0);
  EXPECT_FALSE(scalar("-0").is_negative());
  EXPECT_TRUE(std::isinf(scalar("1e400").float_value()));
  EXPECT_TRUE(std::isnan(scalar(".NAN").float_value()));
  EXPECT_DOUBLE_EQ(*scalar("!!float 3").as_f64(), 3.0);
  EXPECT_EQ(scalar("0x1F").text(), "0x1F");  // the text as written is kept
}

// A tag of the document's own wraps the value, even an absent one, which is null inside. A
// standard tag is applied instead, and content that does not fit it is an error.
TEST(YamlScalars, TagsWrapExceptStandardOnes) {
  const YamlValue v = scalar("!weekly");
  ASSERT_TRUE(v.is_tagged());
  EXPECT_EQ(v.tag(), "!weekly");
  EXPECT_EQ(v.tag_name(), "weekly");
  EXPECT_TRUE(v.tagged_value().is_null());
  const YamlValue seq = scalar("!t [1, 2]");
  ASSERT_TRUE(seq.is_tagged());
  EXPECT_TRUE(seq.untagged().is_sequence());
  EXPECT_TRUE(scalar("!!seq [1]").is_sequence());
  EXPECT_EQ(parse_error("v: !!int abc").message, "invalid value for tag `!!int`");
}

TEST(YamlTree, KeepsMappingOrderAndMarks) {
  const YamlValue doc = parse_ok("b: 1\na:\n  - x\n  - é: [y]\n");
  ASSERT_TRUE(doc.is_mapping());
  ASSERT_EQ(doc.entries().size(), 2u);
  EXPECT_EQ(doc.entries()[0].key.text(), "b");
  EXPECT_EQ(doc.entries()[1].key.text(), "a");
  EXPECT_EQ(doc.entries()[0].value.mark(), (error::Location{1, 4}));
  const YamlValue& list = *doc.find("a");
  // A block sequence is marked at its first dash, column 3, and its first item at the text after
  // the dash, column 5.
  EXPECT_EQ(list.mark(), (error::Location{3, 3}));
  EXPECT_EQ(list.items()[0].mark(), (error::Location{3, 5}));
  // The column counts characters: "é" is two bytes but one column.
  const YamlValue& inner = list.items()[1].entries()[0].value;
  EXPECT_EQ(inner.mark(), (error::Location{4, 8}));
}

// Lookup and edits see through the outer !t, and the key tagged !k is found by its plain text "a".
TEST(YamlTree, LookupAndEditing) {
  YamlValue doc = parse_ok("!t {!k a: 1, b: 2.5}");
  ASSERT_NE(doc.find("a"), nullptr);
  EXPECT_EQ(doc.find("a")->unsigned_value(), 1u);
  EXPECT_EQ(doc.find("b")->as_f64(), 2.5);
  EXPECT_EQ(doc.find("c"), nullptr);
  doc.set("a", YamlValue::string("x"));
  doc.set("c", YamlValue::boolean(true));
  const auto& entries = doc.untagged().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value.text(), "x");  // replaced in place
  EXPECT_EQ(entries[2].key.text(), "c");    // appended
  EXPECT_TRUE(doc.erase("b").has_value());
  EXPECT_EQ(doc.untagged().entries().size(), 2u);
}

TEST(YamlDocuments, EmptyTextIsOneNullDocument) {
  EXPECT_TRUE(parse_ok("").is_null());
  EXPECT_TRUE(parse_ok("# only a comment\n\n").is_null());
  EXPECT_TRUE(parse_ok("---\n").is_null());
}

TEST(YamlDocuments, SecondDocumentIsRefusedAtItsStart) {
  const auto e = parse_error("a: 1\n---\nb: 2\n");
  EXPECT_EQ(e.message,
            "deserializing from YAML containing more than one document is not supported");
  EXPECT_EQ(e.location, (error::Location{2, 1}));
}

TEST(YamlSyntax, ProblemAndContextWithMarks) {
  auto e = parse_error("a:\n  - name: small: extra\n");
  EXPECT_EQ(e.message, "mapping values are not allowed in this context");
  // Column 16 is the second colon, after "small"; the first one is valid.
  EXPECT_EQ(e.location, (error::Location{2, 16}));
  e = parse_error("k: [\"a\"\nz: 1\n");
  EXPECT_EQ(e.message,
            "did not find expected ',' or ']' while parsing a flow sequence started at line 1 "
            "column 4");
  // The location is where the parser met the unexpected token, z on the next line, while the
  // message carries the place where the sequence opened.
  EXPECT_EQ(e.location, (error::Location{2, 1}));
  e = parse_error("a: \"ok\"\nb: \"\xff\"\n");
  EXPECT_FALSE(e.message.empty());
  EXPECT_EQ(e.location, (error::Location{2, 5}));
}

TEST(YamlDuplicates, RefusedAtAnyDepthAtTheSecondKey) {
  struct Case {
    const char* text;
    const char* message;
    error::Location at;
  };
  // Keys are compared by resolved value without their tags, so 1 and 0x1 clash, as do a and !t a.
  // The message shows the second key as written, or just its kind when it is a collection.
  const Case cases[] = {
      {"a: 1\nb: 2\na: 3\n", "duplicate key `a`", {3, 1}},
      {"x:\n  y:\n    - {p: 1, q: 2, p: 3}\n", "duplicate key `p`", {3, 20}},
      {"a: 1\n!t a: 2\n", "duplicate key `a`", {2, 1}},
      {"1: a\n0x1: b\n", "duplicate key `0x1`", {2, 1}},
      {"? [1, 2]\n: a\n? [1, 2]\n: b\n", "duplicate key `sequence`", {3, 3}},
  };
  for (const Case& c : cases) {
    const auto e = parse_error(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.location, c.at) << c.text;
  }
  // Different kinds are different keys.
  EXPECT_EQ(parse_ok("1: a\n'1': b\n").entries().size(), 2u);
}

TEST(YamlDuplicates, KeptWhenTheCallerAsks) {
  // With Keep, both entries stay in document order, the later value second.
  const YamlValue doc = parse_ok("a: 1\na: 2\n", {.duplicate_keys = DuplicateKeys::Keep});
  ASSERT_EQ(doc.entries().size(), 2u);
  EXPECT_EQ(doc.entries()[1].value.unsigned_value(), 2u);
}

TEST(YamlAliases, ExpandIntoTheTree) {
  const YamlValue doc = parse_ok("base: &b {x: 1, y: [2, 3]}\ncopy: *b\n");
  EXPECT_TRUE(equal_ignoring_tags(*doc.find("base"), *doc.find("copy")));
  const auto e = parse_error("a: *missing\n");
  EXPECT_EQ(e.message, "unknown anchor `missing`");
  EXPECT_EQ(e.location, (error::Location{1, 4}));
}

// Each level lists the one before it ten times, so a text of ten lines would expand to 10^10
// scalars at the last level.
std::string billion_laughs() {
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

TEST(YamlCaps, AliasExpansionStopsAtTheNodeCap) {
  const auto e = parse_error(billion_laughs());
  EXPECT_EQ(e.message, "YAML alias expansion exceeds 1000000 nodes");
  ASSERT_TRUE(e.location.has_value());
  EXPECT_EQ(e.location->line, 6u);  // the level whose copies cross the cap
}

TEST(YamlCaps, NestingStopsAtTheFirstNodeTooDeep) {
  // The 129th bracket opens level 129 at column 129, so the depth error comes before the one for
  // unclosed brackets.
  auto e = parse_error(std::string(200, '['));
  EXPECT_EQ(e.message, "YAML nesting exceeds 128 levels");
  EXPECT_EQ(e.location, (error::Location{1, 129}));

  // 128 levels are fine: 127 sequences around one scalar.
  std::string ok = std::string(127, '[') + "x" + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // With 128 sequences the scalar itself is level 129, again at column 129.
  std::string deep = std::string(128, '[') + "x" + std::string(128, ']');
  EXPECT_EQ(parse_error(deep).location, (error::Location{1, 129}));

  // An alias cannot build a deeper tree than the text shows.
  std::string anchored = "a: &a " + std::string(100, '[') + std::string(100, ']') +
                         "\nb: " + std::string(40, '[') + "*a" + std::string(40, ']') + "\n";
  e = parse_error(anchored);
  EXPECT_EQ(e.message, "YAML nesting exceeds 128 levels");
}

TEST(YamlJson, ConvertsOrRefuses) {
  const YamlValue doc = parse_ok("{i: 1, n: -2, f: 0.5, w: 2.0, s: x, z: ~, l: [true]}");
  auto json = to_json(doc);
  ASSERT_TRUE(json.has_value()) << json.error();
  // Keys come out sorted, not in document order, and 2.0 keeps its decimal point so it stays a
  // float.
  EXPECT_EQ(json->dump(), R"({"f":0.5,"i":1,"l":[true],"n":-2,"s":"x","w":2.0,"z":null})");
  // Refused are values JSON cannot hold as they are: NaN, a key that is not a string, and a tagged
  // value.
  EXPECT_FALSE(to_json(parse_ok("{a: .nan}")).has_value());
  EXPECT_FALSE(to_json(parse_ok("{1: a}")).has_value());
  EXPECT_FALSE(to_json(parse_ok("{a: !t b}")).has_value());
}

}  // namespace
}  // namespace plovrek::utils::yaml
