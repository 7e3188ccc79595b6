#pragma once

#include <optional>
#include <string>

#include "src/config/decode.hpp"
#include "src/config/schema/auth.hpp"
#include "src/config/schema/classifier.hpp"
#include "src/config/schema/defaults.hpp"
#include "src/config/schema/model.hpp"
#include "src/config/schema/persistence.hpp"
#include "src/config/schema/rule.hpp"
#include "src/config/schema/signals.hpp"
#include "src/config/schema/telemetry.hpp"

namespace plovrek::config::schema {

// The whole configuration file; built once per command and read-only afterwards.
struct Config {
  std::optional<std::string> version;
  ConfigDefaults defaults;
  std::vector<ModelDefinition> models;
  SignalCatalog signals;
  std::vector<RoutingRule> rules;
  std::optional<TelemetryConfig> telemetry;
  std::optional<ClassifierConfig> classifier;
  std::optional<AuthConfig> auth;
  std::optional<PersistenceConfig> persistence;
};

decode::Decoded<Config> decode_config(const decode::YamlValue& node,
                                      const decode::Context& context);

}  // namespace plovrek::config::schema
