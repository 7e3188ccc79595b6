/*
 * Pins the text that with_decimal_point, plain and json give for the same number. Each table row
 * holds one value and its three expected forms, compared as text, so NaN can be checked like the
 * rest. A second test covers the float overloads.
 */
#include "utils/number_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace plovrek::utils::number_format {
namespace {

struct Case {
  double value;
  const char* with_point;
  const char* plain;
  const char* json;
};

TEST(NumberFormat, ShortestRoundTripInEachForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The forms part on whole numbers and on size: 10.0 is "10" only in plain, and json turns to an
  // exponent between 1e15 and 1e16. For 2^64 the shortest digits are 18446744073709552, padded
  // with zeros.
  const Case cases[] = {
      {1.5, "1.5", "1.5", "1.5"},
      {10.0, "10.0", "10", "10.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {-2.0, "-2.0", "-2", "-2.0"},
      {0.0, "0.0", "0", "0.0"},
      {1e20, "100000000000000000000.0", "100000000000000000000", "1e20"},
      {1e16, "10000000000000000.0", "10000000000000000", "1e16"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1.5e-7, "0.00000015", "0.00000015", "1.5e-7"},
      {0.001, "0.001", "0.001", "0.001"},
      {18446744073709551616.0, "18446744073709552000.0", "18446744073709552000",
       "1.8446744073709552e19"},
      {kInf, "inf", "inf", "inf"},
      {-kInf, "-inf", "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_decimal_point(c.value), c.with_point) << c.value;
    EXPECT_EQ(plain(c.value), c.plain) << c.value;
    EXPECT_EQ(json(c.value), c.json) << c.value;
  }
}

TEST(NumberFormat, FloatUsesItsOwnShortestDigits) {
  // Widened to double, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(plain(0.1f), "0.1");
  EXPECT_EQ(with_decimal_point(0.6f), "0.6");
  EXPECT_EQ(plain(1.0f), "1");
  EXPECT_EQ(json(2.0f), "2.0");
}

}  // namespace
}  // namespace plovrek::utils::number_format
