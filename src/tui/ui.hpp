#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plovrek::tui::ui {

// x as an unsigned 64-bit count: the fraction cut off, negative and not-a-number giving 0,
// 2^64 and above (infinity included) the largest value.
std::uint64_t to_count(double x);

// Whole number with thousands separators: 1234567.9 gives "1,234,567".
std::string format_comma(double x);

// Short token count: "999", "1K" (n / 1000 cut), "2.3M" (x / 1,000,000 with one decimal).
std::string format_compact_tokens(double x);

// "$2.5000"; "$0.0000" for an infinite or not-a-number amount.
std::string format_money(double amount);

// Seconds as "1.50s" from one second up, "250ms" below (rounded), "0ms" when not finite.
std::string format_latency(double seconds);

// "1h 2m 3s" for 3723 seconds.
std::string format_uptime(std::chrono::seconds elapsed);

// Gauge label of a share: the percentage cut to a whole number, right-aligned in 3 columns.
std::string format_share_percent(double share);

// Quota label: the ratio as a percentage rounded to a whole number, not limited.
std::string format_quota_percent(double ratio);

using Entry = std::pair<std::string, double>;

// The panels' order: largest value first; equal values by name in byte order. A value that
// is not a number sorts after every number (then by name), so the order is always total.
void sort_entries(std::vector<Entry>& entries);

}  // namespace plovrek::tui::ui
