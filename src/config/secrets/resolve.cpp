/*
 * Turns the secret references of the configuration into values or hashes. Model access keys,
 * authentication tokens and the entries of a tokens file all pass through resolve_reference, which
 * reads one source and reports where the secret came from. Each caller supplies a Wording, so the
 * shared code can word its errors for the place in the configuration. Access keys are returned as
 * values, while tokens leave only as hashes. Each resolver stops at its first failure and returns
 * no partial result.
 */
#include "config/secrets/resolve.hpp"

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/secrets/shell_command.hpp"
#include "config/secrets/tokens_file.hpp"
#include "utils/env.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::secrets {
namespace {

struct Resolved {
  utils::Secret value;
  SecretSource source;
};

// How a resolver words its failures.
struct Wording {
  std::string prefix;  // "model 'm': ", "Authentication token[0]: ", "Token entry[0] (user: a): "
  // Follows the prefix when the reference sets none of the four sources.
  std::string no_source;
  bool io_for_unreadable_file = false;
  std::optional<std::string> file_path;
};

error::Error validation(const Wording& w, const std::string& message) {
  return error::Error::validation(w.prefix + message, w.file_path);
}

// U8_NEXT moves `i` past one character and gives a negative code point for an ill-formed sequence,
// such as a lone 0xFF byte. Empty text is valid, as the loop never runs.
bool valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::expected<std::string, error::IoError> read_text(const std::string& path) {
  // Cleared first, so that a value left by an earlier call is not reported as the cause of this
  // failure; ENOENT or EIO stands in when errno is still zero.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(error::IoError::from_errno(errno != 0 ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(error::IoError::from_errno(errno != 0 ? errno : EIO));
  std::string out = text.str();
  if (!valid_utf8(out))
    return std::unexpected(error::IoError::other("stream did not contain valid UTF-8"));
  return out;
}

// The first source set wins, in the order env, file, vault, command, and its failure is final.
// With both env and file written and the variable missing, the result is an error and the file is
// not read.
error::Result<Resolved> resolve_reference(const schema::SecretReference& r, const Wording& w) {
  if (r.env) {
    auto value = utils::env::get(r.env->c_str());
    if (!value)
      return std::unexpected(validation(w, "Environment variable `" + *r.env + "` is not set"));
    return Resolved{utils::Secret(*value), {SecretSourceKind::Environment, *r.env}};
  }
  if (r.file) {
    auto text = read_text(*r.file);
    if (!text) {
      // Access keys ask for an I/O error here; the token resolvers get a validation error with
      // their prefix.
      if (w.io_for_unreadable_file) return std::unexpected(error::Error::io(text.error()));
      return std::unexpected(
          validation(w, "Failed to read file `" + *r.file + "`: " + text.error().text));
    }
    // Files often end in a newline, which would otherwise become part of the secret: "abc\n" gives
    // "abc". A file of white space only gives an empty value, which the token resolvers refuse.
    return Resolved{utils::Secret(std::string(utils::trim_white_space(*text))),
                    {SecretSourceKind::File, *r.file}};
  }
  if (r.vault) {
    return std::unexpected(
        validation(w, "Vault reference `" + *r.vault + "` is not supported yet"));
  }
  if (r.command) {
    // Checked before the command runs, so a disabled setting means nothing is executed.
    if (!command_secrets_allowed())
      return std::unexpected(validation(w, "Command secrets are disabled"));
    auto value = run_shell_command(*r.command);
    // The command's own error is passed on as it is, without the prefix from `w`.
    if (!value) return std::unexpected(std::move(value.error()));
    return Resolved{std::move(*value), {SecretSourceKind::Command, *r.command}};
  }
  return std::unexpected(validation(w, w.no_source));
}

}  // namespace

// SHA-256 as 64 lower-case hex digits. Equal tokens give equal text, which the set and the map
// below rely on to find duplicates.
std::string token_hash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0x3f becomes "3f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

error::Result<ResolvedSecret> resolve_access_key(const schema::AccessKey& key,
                                                 const std::string& model_name,
                                                 const std::optional<std::string>& config_path) {
  // A literal needs no lookup and has no source name. A key without a literal must hold a
  // reference, since that is dereferenced below without a check.
  if (const utils::Secret* literal = key.literal()) {
    return ResolvedSecret{*literal, {SecretSourceKind::Literal, ""}};
  }
  const Wording w{"model '" + model_name + "': ",
                  "AccessKey reference must specify env, file, vault, or command", true,
                  config_path};
  auto resolved = resolve_reference(*key.reference(), w);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return ResolvedSecret{std::move(resolved->value), std::move(resolved->source)};
}

error::Result<std::set<std::string>> resolve_auth_tokens(
    const std::vector<schema::SecretReference>& tokens,
    const std::optional<std::string>& config_path) {
  // Two references to the same token collapse into one hash here and are not an error, unlike in
  // resolve_tokens_file. An empty list gives an empty set.
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Wording w{"Authentication token[" + std::to_string(i) + "]: ",
                    "must specify env, file, vault, or command source", false, config_path};
    auto resolved = resolve_reference(tokens[i], w);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // An empty token would let "Bearer " with nothing after it authenticate.
    if (resolved->value.empty()) return std::unexpected(validation(w, "resolved token is empty"));
    hashes.insert(token_hash(resolved->value.expose()));
  }
  return hashes;
}

error::Result<std::map<std::string, std::string>> resolve_tokens_file(
    const std::string& path, const std::optional<std::string>& config_path) {
  auto file = load_tokens_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::map<std::string, std::string> users;  // token hash -> id
  std::set<std::string> ids;
  for (std::size_t i = 0; i < file->tokens.size(); ++i) {
    const AuthTokenEntry& entry = file->tokens[i];
    // The ids need their own set because the map is keyed by hash. Checking before the secret is
    // resolved means a repeated id is refused without reading its source.
    if (!ids.insert(entry.id).second) {
      return std::unexpected(error::Error::validation(
          "Duplicate user ID '" + entry.id + "' in tokens file `" + path + "`", config_path));
    }
    const Wording w{"Token entry[" + std::to_string(i) + "] (user: " + entry.id + "): ",
                    "must specify env, file, vault, or command source", false, config_path};
    auto resolved = resolve_reference(entry.secret, w);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->value.empty()) return std::unexpected(validation(w, "resolved token is empty"));
    const std::string hash = token_hash(resolved->value.expose());
    // emplace leaves an existing entry alone and returns it, so `it` names the earlier owner. If
    // entries 0 and 1, users a and b, share a token, the error starts with "Token entry[1] (user:
    // b): " and names user 'a', but does not show the token. Refusing the pair keeps each hash
    // tied to one user.
    if (auto [it, inserted] = users.emplace(hash, entry.id); !inserted) {
      return std::unexpected(
          validation(w, "token duplicates the token of user '" + it->second + "'"));
    }
  }
  return users;
}

}  // namespace plovrek::config::secrets
