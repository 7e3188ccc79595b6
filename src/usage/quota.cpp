/*
 * Turns the quotas of the tokens file into limits on the users of the usage store. The
 * configuration overload picks the path and passes the file reader to the other overload, which
 * reads the entries and has them written to the atomics that quota checks load. Seeding a user
 * replaces its whole in-memory record, limits included, so quotas must be loaded after the
 * restore.
 */
#include "usage/quota.hpp"

#include <fmt/format.h>

#include "config/secrets/tokens_file.hpp"
#include "utils/log.hpp"

namespace plovrek::usage {

namespace {

inline const utils::log::Logger kQuotaLog{"plovrek::usage::quota"};

}  // namespace

std::size_t apply_quotas(UsageStore& store, std::span<const QuotaEntry> entries) {
  std::size_t applied = 0;
  for (const QuotaEntry& entry : entries) {
    // Skipped before the lookup, because store.user would create the user.
    if (!entry.max_cost && !entry.max_tokens && !entry.max_requests) continue;
    const std::shared_ptr<UserAccum> accum = store.user(entry.id);
    // All three limits are written, so a later entry with the same id replaces the earlier one
    // whole: max_cost 5 followed by max_requests 10 alone leaves no cost limit.
    accum->cost_limit_micros.store(entry.max_cost ? to_micros(*entry.max_cost) : kNoLimit);
    accum->tokens_limit.store(entry.max_tokens ? static_cast<std::int64_t>(*entry.max_tokens)
                                               : kNoLimit);
    accum->requests_limit.store(entry.max_requests ? static_cast<std::int64_t>(*entry.max_requests)
                                                   : kNoLimit);
    ++applied;
  }
  if (applied > 0)
    kQuotaLog.info("loaded per-user quotas", {{"users", fmt::format("{}", applied)}});
  return applied;
}

void load_quotas(const std::optional<std::string>& tokens_file, const QuotaFileReader& read,
                 UsageStore& store) {
  if (!tokens_file) return;
  auto entries = read(*tokens_file);
  if (!entries) {
    kQuotaLog.warn("failed to load tokens file for quotas; users are unlimited",
                   {{"error", entries.error()}});
    return;
  }
  apply_quotas(store, *entries);
}

std::expected<std::vector<QuotaEntry>, std::string> read_tokens_file_quotas(
    const std::string& path) {
  auto file = config::secrets::load_tokens_file(path);
  if (!file) return std::unexpected(file.error().to_string());
  std::vector<QuotaEntry> entries;
  entries.reserve(file->tokens.size());
  for (const config::secrets::AuthTokenEntry& token : file->tokens) {
    // Entries without a quota drop out; the rest keep file order, which decides between entries
    // with the same id.
    if (!token.quota) continue;
    entries.push_back(QuotaEntry{token.id, token.quota->max_cost, token.quota->max_tokens,
                                 token.quota->max_requests});
  }
  return entries;
}

void load_quotas(const config::schema::Config& config, UsageStore& store) {
  // `auth.enabled` plays no part: limits apply whenever a tokens file is named.
  const std::optional<std::string> path =
      config.auth ? config.auth->tokens_file : std::optional<std::string>();
  load_quotas(path, read_tokens_file_quotas, store);
}

}  // namespace plovrek::usage
