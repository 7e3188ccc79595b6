#include "tui/ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace plovrek::tui::ui {

std::uint64_t to_count(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::string format_comma(double x) {
  const std::string digits = std::to_string(to_count(x));
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_compact_tokens(double x) {
  const std::uint64_t n = to_count(x);
  if (n >= 1'000'000) {
    // The division is on x, so 2,345,678 reads 2.3M; an infinite x reads as the largest count.
    const double value = std::isfinite(x) ? x : static_cast<double>(n);
    return fmt::format("{:.1f}M", value / 1'000'000.0);
  }
  if (n < 1000) return std::to_string(n);
  return fmt::format("{}K", n / 1000);
}

std::string format_money(double amount) {
  if (!std::isfinite(amount)) return "$0.0000";
  return fmt::format("${:.4f}", amount);
}

std::string format_latency(double seconds) {
  if (!std::isfinite(seconds)) return "0ms";
  if (seconds >= 1.0) return fmt::format("{:.2f}s", seconds);
  return fmt::format("{}ms", static_cast<long long>(std::round(seconds * 1000.0)));
}

std::string format_uptime(std::chrono::seconds elapsed) {
  const long long s = std::max<long long>(elapsed.count(), 0);
  return fmt::format("{}h {}m {}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string format_share_percent(double share) {
  const double percent = share * 100.0;
  const long long whole = std::isfinite(percent) ? static_cast<long long>(std::trunc(percent)) : 0;
  return fmt::format("{:>3}%", whole);
}

std::string format_quota_percent(double ratio) {
  const double percent = std::round(ratio * 100.0);
  const long long whole = std::isfinite(percent) ? static_cast<long long>(percent) : 0;
  return fmt::format("{:>3}%", whole);
}

void sort_entries(std::vector<Entry>& entries) {
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
}

}  // namespace plovrek::tui::ui
