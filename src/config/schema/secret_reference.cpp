#include "config/schema/secret_reference.hpp"

#include "config/schema/debug_format.hpp"

namespace plovrek::config::schema {

using namespace decode;

Decoded<SecretReference> decode_secret_reference(const YamlValue& node, const Context& context) {
  using S = SecretReference;
  static const RecordDecoder<S> decoder = [] {
    RecordDecoder<S> d("SecretReference");
    d.optional<std::string>("env", &S::env, read_string)
        .optional<std::string>("file", &S::file, read_string)
        .optional<std::string>("vault", &S::vault, read_string)
        .optional<std::string>("command", &S::command, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

std::string debug_string(const SecretReference& r) {
  return DebugStruct("SecretReference")
      .field("env", debug_optional(r.env))
      .field("file", debug_optional(r.file))
      .field("vault", debug_optional(r.vault))
      .field("command", debug_optional(r.command))
      .finish();
}

}  // namespace plovrek::config::schema
