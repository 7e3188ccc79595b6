#include "utils/white_space.hpp"

#include <gtest/gtest.h>

namespace plovrek::utils {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{"  acme\t\n", "acme"},
           Case{"\xC2\xA0x y\xE3\x80\x80", "x y"},  // NBSP, IDEOGRAPHIC SPACE
           Case{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZERO WIDTH SPACE is not White_Space
           Case{"\xC2\x85x\xE2\x80\xA8", "x"},      // NEL, LINE SEPARATOR
           Case{" \xFF ", "\xFF"},                  // invalid bytes are kept
           Case{" \xC2", "\xC2"},                   // truncated sequence at the end
           Case{"   ", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  }
  EXPECT_TRUE(is_blank(" \xE2\x80\x83"));
  EXPECT_FALSE(is_blank(" a"));
}

}  // namespace
}  // namespace plovrek::utils
