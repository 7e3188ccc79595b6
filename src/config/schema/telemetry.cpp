/*
 * Decodes the telemetry section into two optional strings through a decoder built once on the
 * first call; a key that is left out leaves its field unset.
 */
#include "config/schema/telemetry.hpp"

namespace plovrek::config::schema {

using namespace decode;

Decoded<TelemetryConfig> decode_telemetry_config(const YamlValue& node, const Context& context) {
  using T = TelemetryConfig;
  static const RecordDecoder<T> decoder = [] {
    RecordDecoder<T> d("TelemetryConfig");
    d.optional<std::string>("metric_prefix", &T::metric_prefix, read_string)
        .optional<std::string>("registry", &T::registry, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
