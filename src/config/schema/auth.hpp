#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "config/schema/secret_reference.hpp"

namespace plovrek::config::schema {

// The `auth` section: bearer-token authentication of the chat and usage routes.
struct AuthConfig {
  std::vector<SecretReference> tokens;  // inline tokens; a null item has no source
  bool enabled = true;
  std::optional<std::string> tokens_file;  // used as written, surrounding blanks kept
};

// `tokens` is a secret position: its messages never show a scalar found there.
decode::Decoded<AuthConfig> decode_auth_config(const decode::YamlValue& node,
                                               const decode::Context& context);

}  // namespace plovrek::config::schema
