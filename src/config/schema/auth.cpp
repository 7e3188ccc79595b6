/*
 * Decodes the `auth` mapping through one table of keys that is built on the first call and then
 * reused.
 */
#include "config/schema/auth.hpp"

namespace plovrek::config::schema {

using namespace decode;

Decoded<AuthConfig> decode_auth_config(const YamlValue& node, const Context& context) {
  using A = AuthConfig;
  static const RecordDecoder<A> decoder = [] {
    RecordDecoder<A> d("AuthConfig");
    // The wrapper encloses the whole list reader, not the item reader, so a token written as a
    // bare scalar is covered too.
    d.with_default<std::vector<SecretReference>>(
         "tokens", &A::tokens,
         redacted<std::vector<SecretReference>>(
             list_reader<SecretReference>(decode_secret_reference)))
        .with_default<bool>("enabled", &A::enabled, read_bool)
        .optional<std::string>("tokens_file", &A::tokens_file, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
