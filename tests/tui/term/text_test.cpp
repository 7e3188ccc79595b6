#include "tui/term/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plovrek::tui::term {
namespace {

TEST(Text, CharWidthTable) {
  struct Case {
    char32_t cp;
    int width;
  };
  const std::vector<Case> cases = {
      {U'a', 1},      {U'~', 1},      {U'\u00e9', 1},     {U'\u2588', 1}, {U'\u2191', 1},
      {U'\u5b57', 2}, {U'\uff21', 2}, {U'\U0001F600', 2}, {U'\u0301', 0}, {U'\u200d', 0},
      {U'\ufe0f', 0}, {U'\u1160', 0}, {U'\x07', 1},       {U'\x85', 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_width(c.cp), c.width) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(Text, DisplayWidthCountsColumns) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("e\u0301"), 1u);        // combining acute joins the e
  EXPECT_EQ(display_width("\u5b57\u5b57x"), 5u);  // two wide characters and one narrow
  EXPECT_EQ(display_width("\u0301abc"), 3u);      // a mark with nothing before it is dropped
  EXPECT_EQ(display_width("a\x1b[2Jb"), 6u);      // ESC is one replacement character
  EXPECT_EQ(pad_left("\u2191", 3), "  \u2191");
  EXPECT_EQ(pad_right("\u5b57", 3), "\u5b57 ");
  EXPECT_EQ(pad_right("long", 2), "long");
}

TEST(Text, ControlsAndBrokenBytesBecomeReplacementCharacters) {
  // C0, DEL, C1 (U+0085, U+009B: the one-byte CSI) and invalid UTF-8 never reach a cell as
  // they are, so text from elsewhere cannot move the cursor or change the terminal.
  std::string_view text = "a\x1b\r\n\x7f\xc2\x85\xc2\x9b\xff\xc3z";
  std::vector<std::string> symbols;
  while (auto s = next_symbol(text)) symbols.push_back(s->text);
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(symbols, (std::vector<std::string>{"a", r, r, r, r, r, r, r, r, "z"}));
}

TEST(Text, DecodeRejectsOverlongAndSurrogates) {
  for (std::string_view bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    auto d = decode_utf8(bad);
    EXPECT_EQ(d.code_point, kReplacementCharacter);
    EXPECT_EQ(d.length, 1u);
  }
  auto ok = decode_utf8("\xf0\x9f\x98\x80");
  EXPECT_EQ(ok.code_point, U'\U0001F600');
  EXPECT_EQ(ok.length, 4u);
}

}  // namespace
}  // namespace plovrek::tui::term
