#pragma once

#include <optional>
#include <string>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// Where a secret is found. Any number of sources may be written; which one is used, and the
// refusal of a reference without any, belong to secret resolution.
struct SecretReference {
  std::optional<std::string> env{};
  std::optional<std::string> file{};
  std::optional<std::string> vault{};
  std::optional<std::string> command{};

  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};

// A mapping of the four keys; null is a reference with no source.
decode::Decoded<SecretReference> decode_secret_reference(const decode::YamlValue& node,
                                                         const decode::Context& context);

// Names the sources, never a value: `SecretReference { env: Some("KEY"), ... }` shows the
// variable, file, vault reference or command, which are not secrets themselves.
std::string debug_string(const SecretReference& reference);

}  // namespace plovrek::config::schema
