/*
 * Checks how terminal bytes become named keys. Bytes go in through feed(), which returns the keys
 * finished so far and holds back an incomplete sequence. When awaiting_escape() reports a pending
 * escape, flush_escape() settles it as a key, which is how a caller's timeout is played out here
 * without a clock. Keys are compared by the text that describe() gives them.
 */
#include "tui/term/key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plovrek::tui::term {
namespace {

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(describe(k));
  return out;
}

struct DecodeCase {
  std::string bytes;
  std::vector<std::string> keys;
};

TEST(KeyDecoder, DecodesByteTable) {
  // Control bytes map to letters by adding 0x60, so 0x03 is Ctrl+c and 0x1a is Ctrl+z, but CR and
  // Tab have names of their own. In 1;3A the second number is 1 plus the modifier bits, 2 for Alt
  // and 4 for Ctrl. The 0xff literal is split from the a because a hex escape would swallow that
  // letter, and the text with a NUL needs an explicit length.
  const std::vector<DecodeCase> cases = {
      {"q", {"q"}},
      {"Q", {"Q"}},
      {"\x1bq", {"Alt+q"}},
      {"\x03", {"Ctrl+c"}},
      {"\x1b\x03", {"Ctrl+Alt+c"}},
      {"\x01\x1a", {"Ctrl+a", "Ctrl+z"}},
      {"\x1b[5~", {"PageUp"}},
      {"\x1b[6~", {"PageDown"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"Up", "Down", "Right", "Left"}},
      {"\x1bOA\x1bOD", {"Up", "Left"}},
      {"\x1b[1;3A", {"Alt+Up"}},
      {"\x1b[1;5C", {"Ctrl+Right"}},
      {"\x1b[200~x", {"x"}},       // bracketed paste start: ignored
      {"\x1b[?1;2cq", {"q"}},      // device attributes answer: ignored
      {"\x1b[15~+", {"+"}},        // F5: ignored
      {"\x1bOPm", {"m"}},          // F1 as SS3: ignored
      {"\xc3\xa9", {"\xc3\xa9"}},  // é
      {"\x1b\xc3\xa9", {"Alt+\xc3\xa9"}},
      {"\xe5\xad\x97", {"\xe5\xad\x97"}},
      {"\xff"
       "a",
       {"a"}},  // a stray byte is dropped
      {"\x7f", {"Backspace"}},
      {"\r\t\n", {"Enter", "Tab", "Ctrl+j"}},
      {std::string("\x1c\x00 ", 3), {" "}},  // other control bytes are ignored
      {"\x1b[12;\x1b[A", {"Up"}},  // a sequence broken off by ESC does not swallow the next
  };
  for (const auto& c : cases) {
    // A fresh decoder for each case keeps leftover bytes from reaching the next one.
    KeyDecoder decoder;
    auto keys = decoder.feed(c.bytes);
    EXPECT_EQ(names(keys), c.keys) << "bytes: " << ::testing::PrintToString(c.bytes);
    EXPECT_FALSE(decoder.awaiting_escape());
  }
}

TEST(KeyDecoder, LoneEscapeWaitsThenBecomesEsc) {
  KeyDecoder decoder;
  // ESC may start a longer sequence, so no key can be reported yet.
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.awaiting_escape());
  EXPECT_EQ(names(decoder.flush_escape()), std::vector<std::string>{"Esc"});
  EXPECT_FALSE(decoder.awaiting_escape());
  EXPECT_EQ(names(decoder.feed("q")), std::vector<std::string>{"q"});
}

TEST(KeyDecoder, EscapeBeforeEscapeIsAKeyOfItsOwn) {
  KeyDecoder decoder;
  // The second ESC settles the first as Esc without a flush, then joins with q to form Alt+q.
  EXPECT_EQ(names(decoder.feed("\x1b\x1bq")), (std::vector<std::string>{"Esc", "Alt+q"}));
}

TEST(KeyDecoder, SequenceSplitAcrossReadsIsCompleted) {
  const std::vector<std::vector<std::string>> splits = {
      {"\x1b", "[5~"}, {"\x1b[", "5~"}, {"\x1b[5", "~"}, {"\x1b", "[", "5", "~"}};
  for (const auto& parts : splits) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    // Keys are gathered over all pieces, so a key reported too early would show up as an extra
    // entry.
    for (const auto& p : parts) {
      for (const auto& k : decoder.feed(p)) keys.push_back(k);
    }
    EXPECT_EQ(names(keys), std::vector<std::string>{"PageUp"});
  }
  KeyDecoder utf8;
  EXPECT_TRUE(utf8.feed("\xe5").empty());
  EXPECT_TRUE(utf8.feed("\xad").empty());
  EXPECT_EQ(names(utf8.feed("\x97")), std::vector<std::string>{"\xe5\xad\x97"});
}

TEST(KeyDecoder, FlushTakesEscBracketAsAltBracket) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[").empty());
  EXPECT_TRUE(decoder.awaiting_escape());
  EXPECT_EQ(names(decoder.flush_escape()), std::vector<std::string>{"Alt+["});
  // A longer unfinished sequence is not a lone escape and keeps waiting for its end.
  EXPECT_TRUE(decoder.feed("\x1b[5").empty());
  EXPECT_FALSE(decoder.awaiting_escape());
  // The flush must leave the partial sequence in place, because the ~ fed next still completes it
  // to PageUp.
  EXPECT_TRUE(decoder.flush_escape().empty());
  EXPECT_EQ(names(decoder.feed("~")), std::vector<std::string>{"PageUp"});
}

}  // namespace
}  // namespace plovrek::tui::term
