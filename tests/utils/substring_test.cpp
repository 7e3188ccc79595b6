#include "utils/substring.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace plovrek::utils {
namespace {

// The answer of std::string_view::find for needles of every short length at every place in
// texts that cross the sixteen-byte blocks, with near misses (the right first and last bytes)
// and texts made of the needle's own letters.
TEST(FindSubstring, AnswersAsStringViewFindDoes) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string alphabet = round % 2 == 0 ? "ab" : "abcxyz \n";
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::string text(std::uniform_int_distribution<std::size_t>(0, 70)(random), ' ');
    for (char& c : text) c = alphabet[letter(random)];
    std::string needle(std::uniform_int_distribution<std::size_t>(0, 12)(random), ' ');
    for (char& c : needle) c = alphabet[letter(random)];
    if (round % 3 == 0 && needle.size() <= text.size()) {
      const auto at =
          std::uniform_int_distribution<std::size_t>(0, text.size() - needle.size())(random);
      text.replace(at, needle.size(), needle);
    }
    ASSERT_EQ(find_substring(text, needle), std::string_view(text).find(needle))
        << "text '" << text << "' needle '" << needle << "'";
  }
  using namespace std::string_view_literals;
  const std::string_view bytes = "\x80\xff\x00 stack\xfftrace, a stack trace"sv;
  EXPECT_EQ(find_substring(bytes, "stack trace"), 19u);
  EXPECT_EQ(find_substring("", ""), 0u);
  EXPECT_EQ(find_substring("abc", "abcd"), std::string_view::npos);
}

}  // namespace
}  // namespace plovrek::utils
