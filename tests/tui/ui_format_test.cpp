/*
 * Checks the number formatting of the dashboard and the order of its ranked entries. The functions
 * take plain doubles, so NaN, infinities, negative and oversized values are tried next to ordinary
 * ones and must still give readable text. Whether a value is cut or rounded differs between the
 * formats, and the cases are picked to tell the two apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tui/ui.hpp"

namespace plovrek::tui::ui {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(Format, CommaAndCompactTokensTable) {
  struct Case {
    double x;
    std::string comma;
    std::string compact;
  };
  // Thousands are cut, so 1999 is 1K and 999999 is 999K, while millions keep one decimal. Negative
  // values and NaN count as 0. The value 2^64 is one more than a 64-bit unsigned integer holds, so
  // it and infinity stop at the maximum.
  const std::vector<Case> cases = {
      {0, "0", "0"},
      {12.7, "12", "12"},
      {999, "999", "999"},
      {1000, "1,000", "1K"},
      {1234.9, "1,234", "1K"},
      {1999, "1,999", "1K"},
      {999999, "999,999", "999K"},
      {1000000, "1,000,000", "1.0M"},
      {1234567, "1,234,567", "1.2M"},
      {2345678, "2,345,678", "2.3M"},
      {-5, "0", "0"},
      {kNaN, "0", "0"},
      {18446744073709551616.0, "18,446,744,073,709,551,615", "18446744073709.6M"},
      {kInf, "18,446,744,073,709,551,615", "18446744073709.6M"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_comma(c.x), c.comma) << c.x;
    EXPECT_EQ(format_compact_tokens(c.x), c.compact) << c.x;
  }
}

TEST(Format, MoneyLatencyAndUptime) {
  EXPECT_EQ(format_money(2.5), "$2.5000");
  EXPECT_EQ(format_money(0.00075), "$0.0008");
  EXPECT_EQ(format_money(kNaN), "$0.0000");
  EXPECT_EQ(format_money(-kInf), "$0.0000");
  // The unit is chosen before rounding: 0.9996 is below one second, so it stays in milliseconds
  // and 999.6 rounds to 1000.
  EXPECT_EQ(format_latency(0.9996), "1000ms");
  EXPECT_EQ(format_latency(1.0), "1.00s");
  EXPECT_EQ(format_latency(1.5), "1.50s");
  EXPECT_EQ(format_latency(0.25), "250ms");
  EXPECT_EQ(format_latency(0.0), "0ms");
  EXPECT_EQ(format_latency(kInf), "0ms");
  // 3723 is 3600 + 2 * 60 + 3.
  EXPECT_EQ(format_uptime(std::chrono::seconds(3723)), "1h 2m 3s");
  EXPECT_EQ(format_uptime(std::chrono::seconds(59)), "0h 0m 59s");
}

TEST(Format, ShareIsCutAndQuotaIsRoundedAndNotLimited) {
  EXPECT_EQ(format_share_percent(2.5 / 3.0), " 83%");
  // 16.67 is cut to 16, whereas the quota below rounds 79.6 up to 80. Both are padded to four
  // characters.
  EXPECT_EQ(format_share_percent(0.5 / 3.0), " 16%");
  EXPECT_EQ(format_share_percent(0.0), "  0%");
  EXPECT_EQ(format_share_percent(1.0), "100%");
  EXPECT_EQ(format_quota_percent(0.796), " 80%");
  EXPECT_EQ(format_quota_percent(0.85), " 85%");
  EXPECT_EQ(format_quota_percent(1.5), "150%");
  EXPECT_EQ(format_quota_percent(0.0), "  0%");
}

TEST(Sort, ValueDescendingThenNameInByteOrderWithNaNLast) {
  // The four entries with value 10 force the order by name. Bytes decide it: Z is 0x5a, r is 0x72
  // and the accented name starts with 0xc3.
  std::vector<Entry> entries = {{"route-b", 10},          {"other", 1234}, {"route-a", 10},
                                {"b-nan", kNaN},          {"Zed", 10},     {"a-nan", kNaN},
                                {"\xc3\xa9t\xc3\xa9", 10}};
  // NaN compares false with every number, so it needs a rule of its own to give std::sort-style
  // comparisons a consistent order. The two NaN entries are then ordered by name.
  sort_entries(entries);
  std::vector<std::string> names;
  for (const auto& [name, value] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"other", "Zed", "route-a", "route-b",
                                             "\xc3\xa9t\xc3\xa9", "a-nan", "b-nan"}));
}

}  // namespace
}  // namespace plovrek::tui::ui
