#include "config/schema/secret_reference.hpp"

#include "config/schema/debug_format.hpp"

namespace plovrek::config::schema {

using namespace decode;

namespace {

// The fields name where a secret is found (a variable, a path, a command), not the secret, so a
// wrong value is shown even where the reference stands at a secret position.
Decoded<std::string> read_source(const YamlValue& node, const Context& context) {
  Context shown = context;
  shown.redact = false;
  return read_string(node, shown);
}

}  // namespace

Decoded<SecretReference> decode_secret_reference(const YamlValue& node, const Context& context) {
  using S = SecretReference;
  static const RecordDecoder<S> decoder = [] {
    RecordDecoder<S> d("SecretReference");
    d.optional<std::string>("env", &S::env, read_source)
        .optional<std::string>("file", &S::file, read_source)
        .optional<std::string>("vault", &S::vault, read_source)
        .optional<std::string>("command", &S::command, read_source);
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
