#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

}  // namespace plovrek::usage
