/*
 * Gathers the section records into one object and declares the function that fills it from the
 * root YAML node.
 */
#pragma once

#include <optional>
#include <string>

#include "config/decode.hpp"
#include "config/schema/auth.hpp"
#include "config/schema/classifier.hpp"
#include "config/schema/defaults.hpp"
#include "config/schema/model.hpp"
#include "config/schema/persistence.hpp"
#include "config/schema/rule.hpp"
#include "config/schema/signals.hpp"
#include "config/schema/telemetry.hpp"

namespace plovrek::config::schema {

// The whole configuration file; built once per command and read-only afterwards.
struct Config {
  std::optional<std::string> version;
  ConfigDefaults defaults;
  // An absent list and an empty one look the same here, as a vector holds no presence flag.
  std::vector<ModelDefinition> models;
  SignalCatalog signals;
  std::vector<RoutingRule> rules;
  std::optional<TelemetryConfig> telemetry;
  std::optional<ClassifierConfig> classifier;
  // Empty means no section was given, which differs from a written section whose `enabled` is left
  // at true.
  std::optional<AuthConfig> auth;
  std::optional<PersistenceConfig> persistence;
};

decode::Decoded<Config> decode_config(const decode::YamlValue& node,
                                      const decode::Context& context);

}  // namespace plovrek::config::schema
