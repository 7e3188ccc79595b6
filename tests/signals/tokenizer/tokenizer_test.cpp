/*
 * Checks the tokenizer and its pre-tokenizers against fixture files and against small
 * configurations written in the tests. The fixture tests load a tokenizer.json and compare its
 * encodings with ids stored beside it. The hand-checked tests spell out tokens and turn them into
 * ids with token_to_id, so a failure can be followed by eye. Other tests build JSON in memory for
 * from_json, which also covers the error texts. The pre-tokenizer tests bypass Tokenizer and call
 * make_pre_tokenizer, so they see the pieces before a model turns them into ids. The tests share
 * no mutable state and need no order.
 */
#include "signals/tokenizer/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signals/tokenizer/pre_tokenizer.hpp"

namespace plovrek::signals::tokenizer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const fs::path kFixtures = fs::path(PLOVREK_SOURCE_DIR) / "tests" / "fixtures";

// A missing file leaves the stream in a failed state, and parse then throws on the empty input, so
// a lost fixture cannot pass as an empty list of cases.
nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

Tokenizer load(const fs::path& path) {
  auto tokenizer = Tokenizer::from_file(path);
  if (!tokenizer) ADD_FAILURE() << path << ": " << tokenizer.error().message;
  return std::move(*tokenizer);
}

// Turns a fixture's window into the max length for encode: 0 becomes 1, 300 stays 300 and 4096 is
// capped at 512.
std::size_t max_length_for(std::size_t window) {
  return window == 0 ? 1 : std::min<std::size_t>(window, 512);
}

// The parameter is a folder name under fixtures/models that holds both tokenizer.json and
// expected.json.
class TokenizerFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenizerFixtures, EncodesEveryExpectedCase) {
  const fs::path folder = kFixtures / "models" / GetParam();
  const Tokenizer tokenizer = load(folder / "tokenizer.json");
  const auto expected = read_json(folder / "expected.json");
  for (const auto& c : expected["cases"]) {
    // Adds the case name to any failure below, since the assertions themselves do not say which
    // case was running.
    SCOPED_TRACE(c["name"].get<std::string>());
    auto encoding = tokenizer.encode(c["text"].get<std::string>(),
                                     max_length_for(c["window"].get<std::size_t>()));
    ASSERT_TRUE(encoding.has_value()) << encoding.error().message;
    EXPECT_EQ(encoding->ids, c["ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(encoding->attention_mask, c["attention_mask"].get<std::vector<std::uint32_t>>());
    // Each text is encoded alone, so all type ids must be 0, with one for every id including any
    // padding.
    EXPECT_EQ(encoding->type_ids, std::vector<std::uint32_t>(encoding->ids.size(), 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, TokenizerFixtures,
                         ::testing::Values("tiny-bert", "tiny-bert-prefixed", "tiny-bert-f16"));

TEST(TokenizerBpe, EncodesEveryFixtureCase) {
  const fs::path folder = kFixtures / "tokenizers" / "bpe";
  const Tokenizer tokenizer = load(folder / "tokenizer.json");
  const auto cases = read_json(folder / "cases.json");
  for (const auto& c : cases["cases"]) {
    const auto text = c["text"].get<std::string>();
    auto encoding = tokenizer.encode(text);
    ASSERT_TRUE(encoding.has_value()) << encoding.error().message;
    EXPECT_EQ(encoding->ids, c["ids"].get<std::vector<std::uint32_t>>()) << text;
  }
}

TEST(TokenizerBpe, HandCheckedMergesAndAddedTokens) {
  const Tokenizer t = load(kFixtures / "tokenizers" / "bpe" / "tokenizer.json");
  // Dereferences the lookup without a check, so each token named in the table has to be in the
  // vocabulary.
  auto id = [&](std::string_view token) { return *t.token_to_id(token); };
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      // "ll" merges before "he ll"; a capital H has no merge with e.
      {"Hello world", {"H", "e", "ll", "o", "Ġworld"}},
      {"hello world", {"hello", "Ġworld"}},
      // [MASK] takes the blank before it (lstrip); the blank before "world" stays.
      {"hello [MASK] world", {"hello", "[MASK]", "Ġworld"}},
      // Two blanks before a word: one stands alone, one joins the word.
      {"a  the", {"a", "Ġ", "Ġthe"}},
      // NFC composes e + U+0301; é is two bytes, merged as "Ã©".
      {"cafe\xcc\x81", {"c", "af", "Ã©"}},
      {"'s 123", {"'s", "Ġ", "123"}},
  };
  for (const Case& c : cases) {
    // The tables list content tokens only; the post-processor's [CLS] and [SEP] are put around
    // them here. "hello world" therefore expects four ids.
    std::vector<std::uint32_t> expected{id("[CLS]")};
    for (const auto& token : c.tokens) expected.push_back(id(token));
    expected.push_back(id("[SEP]"));
    auto encoding = t.encode(c.text);
    ASSERT_TRUE(encoding.has_value()) << encoding.error().message;
    EXPECT_EQ(encoding->ids, expected) << c.text;
  }
}

// Runs one small vocabulary through different BPE options, so that a changed result can be put
// down to the option and not to the data.
TEST(TokenizerBpe, ModelOptions) {
  struct Case {
    nlohmann::json model;
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  const nlohmann::json unk_vocab = {{"a", 0},     {"b", 1},   {"ab", 2},
                                    {"<unk>", 3}, {"abc", 4}, {"c", 5}};
  auto bpe = [](nlohmann::json vocab, nlohmann::json merges,
                nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
    model.update(extra);
    return model;
  };
  // In "axyb" neither x nor y is in the vocabulary: with fuse_unk they share one id 3, without it
  // each gets its own. For "abc" the merge gives "ab" + "c" = {2, 5}, while ignore_merges finds
  // the whole word as 4. With a suffix the last character is looked up as "b</w>", and with a
  // prefix a later character is "##b", whose prefix is dropped on merging to give "ab". That merge
  // is written with explicit json::array calls because nested braces holding two strings would
  // become a JSON object.
  const Case cases[] = {
      {bpe(unk_vocab, {"a b"}, {{"unk_token", "<unk>"}, {"fuse_unk", true}}), "axyb", {0, 3, 1}},
      {bpe(unk_vocab, {"a b"}, {{"unk_token", "<unk>"}}), "axyb", {0, 3, 3, 1}},
      // Without an unk token an unknown character is dropped; its neighbours then merge.
      {bpe(unk_vocab, {"a b"}), "axb", {2}},
      {bpe(unk_vocab, {"a b"}), "abc", {2, 5}},
      {bpe(unk_vocab, {"a b"}, {{"ignore_merges", true}}), "abc", {4}},
      {bpe({{"a", 0}, {"b</w>", 1}, {"ab</w>", 2}}, {"a b</w>"}, {{"end_of_word_suffix", "</w>"}}),
       "ab",
       {2}},
      {bpe({{"a", 0}, {"##b", 1}, {"ab", 2}},
           nlohmann::json::array({nlohmann::json::array({"a", "##b"})}),
           {{"continuing_subword_prefix", "##"}}),
       "ab",
       {2}},
  };
  for (const Case& c : cases) {
    // There is no post-processor here, so the ids come from the model alone, without special
    // tokens around them.
    const nlohmann::json config = {{"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                                   {"model", c.model}};
    auto t = Tokenizer::from_json(config.dump());
    ASSERT_TRUE(t.has_value()) << t.error().message;
    auto e = t->encode(c.text);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->ids, c.ids) << c.model.dump() << " " << c.text;
  }
  // "ac" is not in the vocabulary either, so the expected text also fixes that the byte_fallback
  // option is reported ahead of the bad merge.
  const nlohmann::json bad = {{"model", bpe(unk_vocab, {"a c"}, {{"byte_fallback", true}})}};
  EXPECT_EQ(Tokenizer::from_json(bad.dump()).error().message,
            "model BPE: byte_fallback is not supported");
  // Both "b" and "c" are in the vocabulary, but their product "bc" is not, and that alone must
  // make loading fail.
  const nlohmann::json outside = {{"model", bpe(unk_vocab, {"b c"})}};
  EXPECT_EQ(Tokenizer::from_json(outside.dump()).error().message,
            "model BPE: merge 'b c' names a token outside the vocabulary");
}

TEST(TokenizerWordPiece, HandCheckedCases) {
  const Tokenizer t = load(kFixtures / "models" / "tiny-bert" / "tokenizer.json");
  auto id = [&](std::string_view token) { return *t.token_to_id(token); };
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // Special tokens are matched with their case, before lowercasing: "[SEP]" is cut out whole,
  // while "[sep]" is ordinary text whose brackets split off as punctuation. Chinese characters
  // each become a word of their own, so "fox中文dog" gives four tokens. Some literals are written in
  // two parts because a hex escape would otherwise swallow the "b" that follows it.
  const Case cases[] = {
      {"Café", {"cafe"}},
      {"ÜBER naïve", {"uber", "naive"}},
      {"fox中文dog", {"fox", "中", "文", "dog"}},
      {"hello,world!?", {"hello", ",", "world", "!", "?"}},
      // A typed special token is split out of the raw text, even inside a word.
      {"hello[SEP]world", {"hello", "[SEP]", "world"}},
      {"[sep]", {"[", "s", "##e", "##p", "]"}},
      // One unmatched rest makes the whole word unknown, never partial pieces.
      {"jumps qzxv", {"jump", "##s", "[UNK]"}},
      {"tokenizer tokenizing", {"token", "##izer", "token", "##iz", "##ing"}},
      // Dotted capital I: NFD splits off U+0307, which the accent strip drops.
      {"\xc4\xb0", {"i"}},
      {"a\xe2\x80\x8b"
       "b",
       {"a", "##b"}},  // U+200B (Cf) is dropped by clean_text
      {"a\xc2\xa0"
       "b",
       {"a", "b"}},  // NO-BREAK SPACE is white space
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> expected{id("[CLS]")};
    for (const auto& token : c.tokens) expected.push_back(id(token));
    expected.push_back(id("[SEP]"));
    auto encoding = t.encode(c.text);
    ASSERT_TRUE(encoding.has_value()) << encoding.error().message;
    EXPECT_EQ(encoding->ids, expected) << c.text;
  }
  // max_input_chars_per_word is 100 code points: 100 two-byte letters still split.
  std::string hundred;
  // Fifty rounds of "é" and "b" make 100 code points but 150 bytes, so a limit counted in bytes
  // would already give [UNK] here. More than three ids shows that the word was split into pieces.
  for (int i = 0; i < 50; ++i)
    hundred +=
        "\xc3\xa9"
        "b";  // "éb" -> "eb" after accents go
  EXPECT_GT(t.encode(hundred)->ids.size(), 3u);
  // One more letter makes 101 code points, and the whole word then becomes a single [UNK].
  EXPECT_THAT(t.encode(hundred + "e")->ids, ElementsAre(id("[CLS]"), id("[UNK]"), id("[SEP]")));
}

TEST(TokenizerWordPiece, LowercaseIsPerCodePointWithFullMapping) {
  const char* json = R"({
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]",
              "vocab": {"[UNK]": 0, "i\u0307": 1, "α": 2, "##σ": 3, "##ς": 4, "σ": 5}}
  })";
  auto t = Tokenizer::from_json(json);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // U+0130 lowercases to "i" + U+0307; a word-final capital sigma still gives σ, not ς.
  EXPECT_THAT(t->encode("\xc4\xb0")->ids, ElementsAre(1));
  // "ΑΣ" is one word, "α" + "##σ" = {2, 3}; the second word is a lone sigma without the
  // continuation prefix, hence 5.
  EXPECT_THAT(t->encode("ΑΣ Σ")->ids, ElementsAre(2, 3, 5));
  // No post-processor: nothing is added, and a max length keeps that many tokens.
  EXPECT_THAT(t->encode("ΑΣ Σ", 2)->ids, ElementsAre(2, 3));
  EXPECT_EQ(t->special_token_count(), 0u);
}

TEST(TokenizerTruncation, MaxLengthCountsSpecialTokensAndKeepsTheStart) {
  const Tokenizer t = load(kFixtures / "models" / "tiny-bert" / "tokenizer.json");
  const std::string text =
      "the quick brown fox jumps over the lazy dog and the fast model is slow to route this "
      "request";
  auto full = t.encode(text);
  ASSERT_TRUE(full.has_value());
  // The 19 words give 20 content tokens, because "jumps" splits into "jump" and "##s"; with [CLS]
  // and [SEP] that makes 22. The checks below rely on this being longer than their small limits.
  ASSERT_EQ(full->ids.size(), 22u);
  const std::uint32_t cls = *t.token_to_id("[CLS]");
  const std::uint32_t sep = *t.token_to_id("[SEP]");
  auto eight = t.encode(text, 8);
  ASSERT_EQ(eight->ids.size(), 8u);
  EXPECT_EQ(eight->ids.back(), sep);
  // The first seven ids are [CLS] and six content tokens, the same as in the full encoding. Only
  // the eighth differs, where [SEP] replaces the next content token.
  EXPECT_TRUE(std::equal(eight->ids.begin(), eight->ids.begin() + 7, full->ids.begin()));
  // A budget below the two special tokens keeps no content token.
  for (std::size_t max : {0u, 1u, 2u}) EXPECT_THAT(t.encode(text, max)->ids, ElementsAre(cls, sep));
  // Three is the smallest budget with room for content: two special tokens and the first word.
  EXPECT_THAT(t.encode(text, 3)->ids, ElementsAre(cls, full->ids[1], sep));
  EXPECT_EQ(t.encode(text, 512)->ids, full->ids);
}

TEST(TokenizerPadding, BatchLongestRoundsUpToTheMultiple) {
  const Tokenizer t = load(kFixtures / "models" / "tiny-bert-f16" / "tokenizer.json");
  ASSERT_TRUE(t.padding().has_value());
  const std::vector<std::string> texts{"hello", "hello, world! the quick brown fox.", ""};
  auto batch = t.encode_batch(texts, 512);
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_EQ(batch->size(), 3u);
  // The longest has 11 ids; every row is padded to 16.
  for (const Encoding& e : *batch) {
    EXPECT_EQ(e.ids.size(), 16u);
    EXPECT_EQ(e.attention_mask.size(), 16u);
    EXPECT_EQ(e.type_ids.size(), 16u);
  }
  // The mask counts real tokens: "hello" has [CLS], one word and [SEP], so 3 of its 16 places are
  // set.
  EXPECT_EQ(std::count((*batch)[0].attention_mask.begin(), (*batch)[0].attention_mask.end(), 1u),
            3);
  EXPECT_EQ(std::count((*batch)[1].attention_mask.begin(), (*batch)[1].attention_mask.end(), 1u),
            11);
  // The empty text is just [CLS] and [SEP] at indexes 0 and 1, so index 2 is the first padded
  // place.
  EXPECT_EQ((*batch)[2].ids[2], 0u);
  EXPECT_EQ((*batch)[2].attention_mask[2], 0u);
  // Single texts get the same padding, to a multiple of 8 of their own length.
  EXPECT_EQ(t.encode("hello")->ids.size(), 8u);
  EXPECT_TRUE(t.encode_batch(std::vector<std::string>{})->empty());
}

TEST(TokenizerPadding, FixedLeftPadding) {
  auto config = read_json(kFixtures / "models" / "tiny-bert" / "tokenizer.json");
  // The pad id 7 and pad type 1 differ from 0 so that padding can be told from default values in
  // the result.
  config["padding"] = {
      {"strategy", {{"Fixed", 6}}}, {"direction", "Left"},  {"pad_id", 7},
      {"pad_type_id", 1},           {"pad_token", "[PAD]"}, {"pad_to_multiple_of", nullptr}};
  auto t = Tokenizer::from_json(config.dump());
  ASSERT_TRUE(t.has_value()) << t.error().message;
  auto e = t->encode("hello");
  // "hello" has three ids, 2 for [CLS], the word and 3 for [SEP], so reaching 6 takes three pads,
  // all put in front. The mask and type ids must shift by the same three places.
  EXPECT_THAT(e->ids, ElementsAre(7, 7, 7, 2, *t->token_to_id("hello"), 3));
  EXPECT_THAT(e->attention_mask, ElementsAre(0, 0, 0, 1, 1, 1));
  EXPECT_THAT(e->type_ids, ElementsAre(1, 1, 1, 0, 0, 0));
  // Longer than the fixed length: left alone, never cut by padding.
  EXPECT_EQ(t->encode("the quick brown fox jumps")->ids.size(), 8u);
}

TEST(TokenizerLoading, UnsupportedComponentsAreNamed) {
  // Every case replaces one member of this loadable configuration, so the expected error can be
  // traced to that member.
  const auto base = read_json(kFixtures / "models" / "tiny-bert" / "tokenizer.json");
  struct Case {
    const char* member;
    nlohmann::json value;
    const char* message;
  };
  // For a normalizer Sequence the message must name the nested part that failed, 'Replace', not
  // the Sequence around it. The template case leaves special_tokens empty, so its first special
  // token, [CLS], is the one reported.
  const Case cases[] = {
      {"normalizer", {{"type", "Precompiled"}}, "unsupported normalizer type 'Precompiled'"},
      {"normalizer",
       {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "Replace"}}}}},
       "unsupported normalizer type 'Replace'"},
      {"pre_tokenizer", {{"type", "Metaspace"}}, "unsupported pre_tokenizer type 'Metaspace'"},
      {"model", {{"type", "Unigram"}}, "unsupported model type 'Unigram'"},
      {"post_processor", {{"type", "Sequence"}}, "unsupported post_processor type 'Sequence'"},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", "[CLS] $A [END]"},
        {"special_tokens", nlohmann::json::object()}},
       "post_processor TemplateProcessing: template names special token '[CLS]' that is not "
       "defined"},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
       "invalid regex '(unclosed': end pattern with unmatched parenthesis"},
  };
  for (const Case& c : cases) {
    auto config = base;
    config[c.member] = c.value;
    auto t = Tokenizer::from_json(config.dump());
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().message, c.message);
  }
  EXPECT_THAT(Tokenizer::from_json("{\"model\":").error().message,
              ::testing::StartsWith("invalid JSON: "));
  // Error 2 is ENOENT, so the system's reason for the failed open has to reach the message.
  EXPECT_THAT(Tokenizer::from_file(kFixtures / "nope.json").error().message,
              ::testing::HasSubstr("(os error 2)"));
}

// Runs one pre-tokenizer over a single starting piece. The call rewrites the vector in place, so
// the same vector holds the input before it and the pieces after it.
std::vector<std::string> pre_tokenize(const nlohmann::json& config, std::string text) {
  auto p = make_pre_tokenizer(config);
  EXPECT_TRUE(p.has_value()) << p.error().message;
  std::vector<std::string> pieces{std::move(text)};
  auto done = (*p)->pre_tokenize(pieces);
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return pieces;
}

TEST(TokenizerPreTokenizers, SplitBehaviors) {
  struct Case {
    const char* behavior;
    bool invert;
    std::vector<std::string> pieces;
  };
  // Each blank in "a  b c" is a match of its own. MergedWithPrevious joins the first blank to "a",
  // but the second follows another match and stays alone; MergedWithNext mirrors this. Contiguous
  // joins the two neighbouring blanks into one piece. With invert the text between blanks counts
  // as the match, so Removed leaves just the three blanks.
  const Case cases[] = {
      {"Removed", false, {"a", "b", "c"}},
      {"Isolated", false, {"a", " ", " ", "b", " ", "c"}},
      {"MergedWithPrevious", false, {"a ", " ", "b ", "c"}},
      {"MergedWithNext", false, {"a", " ", " b", " c"}},
      {"Contiguous", false, {"a", "  ", "b", " ", "c"}},
      {"Removed", true, {" ", " ", " "}},
  };
  for (const Case& c : cases) {
    const nlohmann::json config = {{"type", "Split"},
                                   {"pattern", {{"String", " "}}},
                                   {"behavior", c.behavior},
                                   {"invert", c.invert}};
    EXPECT_EQ(pre_tokenize(config, "a  b c"), c.pieces) << c.behavior;
  }
  // A regex match can span several characters: "12" comes out as one piece, unlike the
  // single-blank string pattern above.
  const nlohmann::json digits = {{"type", "Split"},
                                 {"pattern", {{"Regex", "\\d+"}}},
                                 {"behavior", "Isolated"},
                                 {"invert", false}};
  EXPECT_THAT(pre_tokenize(digits, "ab12cd3"), ElementsAre("ab", "12", "cd", "3"));
}

TEST(TokenizerPreTokenizers, WordSplitters) {
  // The BERT splitter makes each punctuation mark its own piece, so "!!" gives two, and it drops
  // the blanks.
  EXPECT_THAT(pre_tokenize({{"type", "BertPreTokenizer"}}, "Hello,  world!! ¿qué?"),
              ElementsAre("Hello", ",", "world", "!", "!", "¿", "qué", "?"));
  EXPECT_THAT(pre_tokenize({{"type", "Whitespace"}}, "hi there's ok"),
              ElementsAre("hi", "there", "'", "s", "ok"));
  EXPECT_THAT(pre_tokenize({{"type", "WhitespaceSplit"}}, " a\tb\u3000c "),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(pre_tokenize({{"type", "ByteLevel"}, {"add_prefix_space", true}}, "hello world"),
              ElementsAre("Ġhello", "Ġworld"));
  // With use_regex off the text is not split at all; its bytes are still mapped to visible
  // characters, the blank to Ġ and the newline to Ċ.
  EXPECT_THAT(
      pre_tokenize({{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}},
                   "a b\n"),
      ElementsAre("aĠbĊ"));
  // The second step works on the pieces left by the first: "a-b c" becomes "a-b" and "c", and then
  // "a", "b" and "c".
  const nlohmann::json sequence = {
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "WhitespaceSplit"}},
        {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "Removed"}}}}};
  EXPECT_THAT(pre_tokenize(sequence, "a-b c"), ElementsAre("a", "b", "c"));
}

TEST(TokenizerRobustness, ArbitraryBytesNeverBreakAnEncode) {
  const Tokenizer bpe = load(kFixtures / "tokenizers" / "bpe" / "tokenizer.json");
  const Tokenizer bert = load(kFixtures / "models" / "tiny-bert" / "tokenizer.json");
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Unsigned
  // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
  // generator repeat after a short period.
  std::uint32_t state = 7;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      state = state * 1664525u + 1013904223u;
      text.push_back(static_cast<char>(state >> 24));
    }
    EXPECT_TRUE(bpe.encode(text).has_value());
    EXPECT_TRUE(bert.encode(text).has_value());
  }
  // Every byte of a broken sequence reads as one U+FFFD.
  EXPECT_EQ(bpe.encode("a\x80")->ids, bpe.encode("a\xef\xbf\xbd")->ids);
  // These are the first two bytes of a three-byte character. They must give two replacement
  // characters, one per byte, not one for the whole broken sequence.
  EXPECT_EQ(bpe.encode("\xe4\xb8")->ids, bpe.encode("\xef\xbf\xbd\xef\xbf\xbd")->ids);
}

TEST(TokenizerPreTokenizers, RegexRetryLimitFailsTheEncode) {
  // The 60 letters can be cut into "a" and "aa" in about 2.5 trillion ways, and the final "b"
  // makes "$" fail for each, so a backtracking search runs into its limit. The pattern itself is
  // valid, which is why construction succeeds and the error comes from pre_tokenize.
  const nlohmann::json config = {{"type", "Split"},
                                 {"pattern", {{"Regex", "(a|aa)+$"}}},
                                 {"behavior", "Isolated"},
                                 {"invert", false}};
  auto p = make_pre_tokenizer(config);
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> pieces{std::string(60, 'a') + "b"};
  auto done = (*p)->pre_tokenize(pieces);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().message, ::testing::StartsWith("regex search failed: "));
}

}  // namespace
}  // namespace plovrek::signals::tokenizer
