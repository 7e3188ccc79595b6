/*
 * Turns the root node of the configuration into one record; each top-level key is tied to a member
 * and to the reader or section decoder that fills it.
 */
#include "config/schema/config.hpp"

namespace plovrek::config::schema {

using namespace decode;

Decoded<Config> decode_config(const YamlValue& node, const Context& context) {
  static const RecordDecoder<Config> decoder = [] {
    RecordDecoder<Config> d("Config");
    // `defaults` and `signals` are plain members, so later code reads them with no presence test.
    // An unwritten `optional` section stays empty, which keeps it apart from a section written
    // with default values.
    d.optional<std::string>("version", &Config::version, read_string)
        .with_default<ConfigDefaults>("defaults", &Config::defaults, decode_config_defaults)
        .list<ModelDefinition>("models", &Config::models, decode_model_definition)
        .with_default<SignalCatalog>("signals", &Config::signals, decode_signal_catalog)
        .list<RoutingRule>("rules", &Config::rules, decode_routing_rule)
        .optional<TelemetryConfig>("telemetry", &Config::telemetry, decode_telemetry_config)
        .optional<ClassifierConfig>("classifier", &Config::classifier, decode_classifier_config)
        .optional<AuthConfig>("auth", &Config::auth, decode_auth_config)
        .optional<PersistenceConfig>("persistence", &Config::persistence,
                                     decode_persistence_config);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
