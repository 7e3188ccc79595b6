// Pass over the `auth` section: a source of tokens when authentication is on, the tokens file's
// entries, and a source for every inline token.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <set>
#include <string>

#include "config/secrets/tokens_file.hpp"
#include "config/validator/passes.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

// Tests presence, not content: an `env` holding an empty string still counts as a source.
bool has_source(const schema::SecretReference& r) {
  return r.env || r.file || r.vault || r.command;
}

// Letters and numbers in the Unicode sense, "-" and "_".
bool valid_id(std::string_view id) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
  const int32_t length = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Malformed UTF-8 makes the whole id invalid. An empty id would skip the loop and pass, so
    // callers test for blank first.
    if (c < 0) return false;
    if (c == '-' || c == '_') continue;
    const int8_t type = u_charType(c);
    // Letters are recognised by the Alphabetic property and numbers by their general category, so
    // "é" and "²" are accepted while a space or a dot is not.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
        type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      continue;
    }
    return false;
  }
  return true;
}

// Entries are checked in file order and the first failure is returned. Within an entry the id
// comes first, since the later messages quote it.
Check check_entries(const secrets::TokensFile& file, const ValidationContext& ctx) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < file.tokens.size(); ++i) {
    const auto& entry = file.tokens[i];
    const std::string at = "Token entry[" + std::to_string(i) + "]";
    const std::string named = at + " (id: '" + entry.id + "'): ";
    if (utils::is_blank(entry.id)) {
      return fail(ctx, at + ": ID cannot be empty", {"auth:", "tokens_file:", "id:"});
    }
    if (!valid_id(entry.id)) {
      return fail(ctx,
                  named + "ID must contain only alphanumeric characters, hyphens, and underscores",
                  {"auth:", "tokens_file:", "id:"});
    }
    // Ids are compared byte by byte, so "Bob" and "bob" are two users. The index in the message is
    // that of the later entry.
    if (!seen.insert(entry.id).second) {
      return fail(ctx, at + ": Duplicate ID '" + entry.id + "' in tokens file",
                  {"auth:", "tokens_file:", "id:"});
    }
    if (!has_source(entry.secret)) {
      return fail(ctx, named + "must specify env, file, vault, or command source",
                  {"auth:", "tokens_file:", "secret:"});
    }
    if (const auto& quota = entry.quota) {
      // The cost is scaled to micro-USD and must reach at least half a unit: 0.0000004 gives 0.4
      // and is refused, as are zero and negative costs. NaN needs the finite test, because its
      // comparison with 0.5 is false.
      if (quota->max_cost && (!std::isfinite(*quota->max_cost) || *quota->max_cost * 1e6 < 0.5)) {
        return fail(ctx,
                    named +
                        "quota.max_cost must be at least 0.000001 (one micro-USD); omit the field "
                        "for unlimited",
                    {"auth:", "tokens_file:", "quota:", "max_cost:"});
      }
      if (quota->max_tokens && *quota->max_tokens == 0) {
        return fail(
            ctx, named + "quota.max_tokens must be greater than 0 (omit the field for unlimited)",
            {"auth:", "tokens_file:", "quota:", "max_tokens:"});
      }
      if (quota->max_requests && *quota->max_requests == 0) {
        return fail(
            ctx, named + "quota.max_requests must be greater than 0 (omit the field for unlimited)",
            {"auth:", "tokens_file:", "quota:", "max_requests:"});
      }
    }
  }
  return {};
}

}  // namespace

// With authentication off, the tokens file is not opened and having no tokens is fine, but inline
// tokens that are present are still checked. A config without an `auth` section passes.
Check ensure_auth_config(const schema::Config& config, const ValidationContext& ctx) {
  if (!config.auth) return {};
  const auto& auth = *config.auth;
  if (auth.enabled) {
    if (!auth.tokens_file && auth.tokens.empty()) {
      return fail(ctx,
                  "Authentication is enabled but no tokens are configured. Provide tokens_file or "
                  "inline tokens.",
                  {"auth:", "tokens_file:", "tokens:"});
    }
    // A tokens file and inline tokens may be used together; each is then checked.
    if (const auto& path = auth.tokens_file) {
      if (utils::is_blank(*path)) {
        return fail(ctx, "auth.tokens_file path cannot be empty", {"auth:", "tokens_file:"});
      }
      // Validation reads the file from disk, so its result depends on the file's content at that
      // moment. The secrets that the entries refer to are not resolved here.
      auto file = secrets::load_tokens_file(*path);
      if (!file) {
        return fail(ctx, "Failed to load tokens file '" + *path + "': " + file.error().to_string(),
                    {"auth:", "tokens_file:"});
      }
      // Only a failure returns here; good entries still leave the inline tokens to be checked.
      if (auto checked = check_entries(*file, ctx); !checked) return checked;
    }
  }
  // Stands outside the `enabled` block on purpose of coverage: a token without a source is refused
  // even while authentication is off.
  for (std::size_t i = 0; i < auth.tokens.size(); ++i) {
    if (!has_source(auth.tokens[i])) {
      return fail(ctx,
                  "Authentication token[" + std::to_string(i) +
                      "] must specify env, file, vault, or command source",
                  {"auth:", "tokens:"});
    }
  }
  return {};
}

}  // namespace plovrek::config::validator
