#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/schema/model.hpp"
#include "config/schema/secret_reference.hpp"
#include "error/error.hpp"
#include "utils/secret.hpp"

namespace plovrek::config::secrets {

enum class SecretSourceKind { Environment, File, Command, Literal };

// Where a resolved secret came from: the variable name, the file path or the command text.
struct SecretSource {
  SecretSourceKind kind = SecretSourceKind::Literal;
  std::string detail;
};

struct ResolvedSecret {
  utils::Secret value;
  SecretSource source;
};

// Bearer tokens are kept only as the lowercase hex SHA-256 of their text.
std::string token_hash(std::string_view token);

// A model's access key: a literal as written, else the first source of the reference in the
// order env, file, vault, command. Messages are prefixed "model '{}': "; an unreadable key file is
// a bare `Error::Io`.
error::Result<ResolvedSecret> resolve_access_key(const schema::AccessKey& key,
                                                 const std::string& model_name,
                                                 const std::optional<std::string>& config_path);

// The inline tokens of `auth.tokens` as a set of token hashes. An empty token is refused.
error::Result<std::set<std::string>> resolve_auth_tokens(
    const std::vector<schema::SecretReference>& tokens,
    const std::optional<std::string>& config_path);

// The tokens file as a map from token hash to user id. Duplicate ids, empty tokens and two users
// sharing one token are refused.
error::Result<std::map<std::string, std::string>> resolve_tokens_file(
    const std::string& path, const std::optional<std::string>& config_path);

}  // namespace plovrek::config::secrets
