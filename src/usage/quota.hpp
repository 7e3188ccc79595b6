#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/schema/config.hpp"
#include "usage/store.hpp"

// Per-user limits from the tokens file, applied to the usage store once at start-up. Limits are
// never persisted: every start takes them from the file anew.
namespace plovrek::usage {

// The quota of one tokens-file entry; an absent figure is no limit on that dimension.
struct QuotaEntry {
  std::string id;
  std::optional<double> max_cost;  // dollars
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_requests;
};

// Sets the three limits of every entry that has at least one figure (creating the user, not
// flagged), in order, and logs "loaded per-user quotas" when any applied. Returns their number.
std::size_t apply_quotas(UsageStore& store, std::span<const QuotaEntry> entries);

// Reads the quota entries of the tokens file at a path, in file order; the error is the display
// text of the loader's error. Production passes the configuration's tokens-file loader.
using QuotaFileReader =
    std::function<std::expected<std::vector<QuotaEntry>, std::string>(const std::string& path)>;

// Applies the limits of `auth.tokens_file` whether or not authentication is enabled: no path does
// nothing; a file that cannot be read or decoded logs "failed to load tokens file for quotas; users
// are unlimited" (field `error`) and leaves everybody unlimited. Never fails.
void load_quotas(const std::optional<std::string>& tokens_file, const QuotaFileReader& read,
                 UsageStore& store);

// The same over the configuration: `auth.tokens_file` read with the configuration's tokens-file
// loader (ids and quotas only; no secret is resolved). Start-up calls it once, after the restore.
void load_quotas(const config::schema::Config& config, UsageStore& store);

// The quota entries of a tokens file, through the configuration's loader.
std::expected<std::vector<QuotaEntry>, std::string> read_tokens_file_quotas(
    const std::string& path);

}  // namespace plovrek::usage
