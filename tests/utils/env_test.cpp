/*
 * Pins down which texts the environment parsers accept, which byte sequences pass as UTF-8, and
 * how quoted text is escaped.
 */
#include "utils/env.hpp"

#include <gtest/gtest.h>

#include "utils/escape.hpp"

namespace plovrek::utils {
namespace {

TEST(EnvParse, PortIsStrictDecimal) {
  EXPECT_EQ(env::parse_port("8080"), 8080);
  EXPECT_EQ(env::parse_port("+80"), 80);
  EXPECT_EQ(env::parse_port("0"), 0);
  EXPECT_EQ(env::parse_port("65535"), 65535);
  // 65536 is one past the 16-bit range, and surrounding blanks are refused here, unlike in the
  // trimmed parser below.
  for (const char* bad : {"65536", "-1", "0x10", " 80", "80 ", "", "+", "8_0"}) {
    EXPECT_EQ(env::parse_port(bad), std::nullopt) << bad;
  }
}

TEST(EnvParse, ThreadCountIsTrimmedU64) {
  EXPECT_EQ(env::parse_u64_trimmed(" 4 "), 4u);
  EXPECT_EQ(env::parse_u64_trimmed("+8"), 8u);
  EXPECT_EQ(env::parse_u64_trimmed("18446744073709551615"), UINT64_MAX);
  // The long number is 2^64, one past the largest value, and must be refused instead of wrapping
  // to 0.
  for (const char* bad : {"-1", "4x", "", "18446744073709551616", " "}) {
    EXPECT_EQ(env::parse_u64_trimmed(bad), std::nullopt) << bad;
  }
}

TEST(EnvUtf8, RejectsInvalidSequences) {
  EXPECT_TRUE(env::is_valid_utf8("d\xC3\xA9j\xC3\xA0"));
  // A lead byte that promises a continuation byte, with none following.
  EXPECT_FALSE(env::is_valid_utf8("\xC3"));
  EXPECT_FALSE(env::is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(env::is_valid_utf8("\xED\xA0\x80"));      // surrogate
}

TEST(QuoteEscaped, EscapesQuotesAndControls) {
  EXPECT_EQ(quote_escaped("abc"), "\"abc\"");
  EXPECT_EQ(quote_escaped("a\"b\\c\n\x1b"), "\"a\\\"b\\\\c\\n\\u{1b}\"");
}

}  // namespace
}  // namespace plovrek::utils
