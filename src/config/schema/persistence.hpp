#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// The calendar period over which per-user quotas are counted (UTC).
enum class QuotaPeriod { Daily, Weekly, Monthly, Total };
inline constexpr std::array<std::string_view, 4> kQuotaPeriodSpellings = {"daily", "weekly",
                                                                          "monthly", "total"};

// How requests of the reserved user "anonymous" meet the quota check.
enum class AnonymousQuotaPolicy { Exempt, Reject };
inline constexpr std::array<std::string_view, 2> kAnonymousQuotaSpellings = {"exempt", "reject"};

std::string_view spelling(QuotaPeriod period);
std::string_view spelling(AnonymousQuotaPolicy policy);

// The `persistence` section; every key has a default, so an empty mapping is complete.
struct PersistenceConfig {
  bool enabled = false;
  std::string path = "usage.db";
  std::uint64_t flush_interval_seconds = 10;
  QuotaPeriod quota_period = QuotaPeriod::Monthly;
  std::uint32_t daily_retention_days = 90;
  AnonymousQuotaPolicy anonymous_quota = AnonymousQuotaPolicy::Exempt;
};

// The section start-up uses: the written one, or every key at its default when the section is
// absent or null.
PersistenceConfig effective_persistence(const std::optional<PersistenceConfig>& section);

decode::Decoded<PersistenceConfig> decode_persistence_config(const decode::YamlValue& node,
                                                             const decode::Context& context);

}  // namespace plovrek::config::schema
