/*
 * Checks that to_lower_full maps ASCII and other Unicode letters to lower case and leaves
 * everything else unchanged.
 */
#include "utils/lowercase.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plovrek::utils {
namespace {

TEST(ToLowerFull, AsciiLettersOnlyAndUnicodeThroughItsCaseMapping) {
  // The neighbours of 'A'..'Z' stay as they are.
  EXPECT_EQ(to_lower_full("Hello WORLD @[`{ AZ az 09"), "hello world @[`{ az az 09");
  std::string long_text;
  std::string long_lowered;
  for (int i = 0; i < 200; ++i) {
    long_text += "Mixed CASE Text, ";
    long_lowered += "mixed case text, ";
  }
  EXPECT_EQ(to_lower_full(long_text), long_lowered);
  // ÄÖÜ become äöü, while ß stays; the literal is split because \x9fe would read as one hex
  // escape.
  EXPECT_EQ(to_lower_full("\xc3\x84\xc3\x96\xc3\x9c Stra\xc3\x9f"
                          "e"),
            "\xc3\xa4\xc3\xb6\xc3\xbc stra\xc3\x9f"
            "e");
  EXPECT_EQ(to_lower_full(""), "");
}

}  // namespace
}  // namespace plovrek::utils
