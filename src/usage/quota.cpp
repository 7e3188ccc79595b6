#include "usage/quota.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace plovrek::usage {

namespace {

inline const utils::log::Logger kLog{"plovrek::usage::quota"};

}  // namespace

std::size_t apply_quotas(UsageStore& store, std::span<const QuotaEntry> entries) {
  std::size_t applied = 0;
  for (const QuotaEntry& entry : entries) {
    if (!entry.max_cost && !entry.max_tokens && !entry.max_requests) continue;
    const std::shared_ptr<UserAccum> accum = store.user(entry.id);
    accum->cost_limit_micros.store(entry.max_cost ? to_micros(*entry.max_cost) : kNoLimit);
    accum->tokens_limit.store(entry.max_tokens ? static_cast<std::int64_t>(*entry.max_tokens)
                                               : kNoLimit);
    accum->requests_limit.store(entry.max_requests ? static_cast<std::int64_t>(*entry.max_requests)
                                                   : kNoLimit);
    ++applied;
  }
  if (applied > 0) kLog.info("loaded per-user quotas", {{"users", fmt::format("{}", applied)}});
  return applied;
}

void load_quotas(const std::optional<std::string>& tokens_file, const QuotaFileReader& read,
                 UsageStore& store) {
  if (!tokens_file) return;
  auto entries = read(*tokens_file);
  if (!entries) {
    kLog.warn("failed to load tokens file for quotas; users are unlimited",
              {{"error", entries.error()}});
    return;
  }
  apply_quotas(store, *entries);
}

}  // namespace plovrek::usage
