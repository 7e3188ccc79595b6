#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/secret_reference.hpp"
#include "error/error.hpp"

namespace plovrek::config::secrets {

// A user's limits per quota period; an absent field means no limit on that dimension.
struct QuotaConfig {
  std::optional<double> max_cost;  // US dollars
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_requests;
};

struct AuthTokenEntry {
  std::string id;
  std::optional<std::string> description;
  schema::SecretReference secret;
  std::optional<QuotaConfig> quota;
};

// The tokens file named by `auth.tokens_file`.
struct TokensFile {
  std::vector<AuthTokenEntry> tokens;
};

// Decodes the text of a tokens file. Any scalar is taken as text where a string is expected;
// a key given twice is "duplicate field"; every message carries the item path and the position
// ("tokens[2].quota.max_cost: invalid type: ... at line 5 column 17"); a scalar found where the
// secret reference belongs is never shown.
std::expected<TokensFile, std::string> decode_tokens_file(std::string_view text);

// Reads and decodes the file at `path` (used as written). Failures are `Error::Validation`
// carrying the path and location 0:0: "Failed to read tokens file `{}`: {}" and
// "Failed to parse tokens file `{}`: {}".
error::Result<TokensFile> load_tokens_file(const std::string& path);

}  // namespace plovrek::config::secrets
