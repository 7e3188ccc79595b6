#pragma once

#include <optional>
#include <string>

#include "config/decode.hpp"

namespace plovrek::config::schema {

// The `telemetry` section: decoded and kept; metric names keep their fixed prefix.
struct TelemetryConfig {
  std::optional<std::string> metric_prefix;
  std::optional<std::string> registry;
};

decode::Decoded<TelemetryConfig> decode_telemetry_config(const decode::YamlValue& node,
                                                         const decode::Context& context);

}  // namespace plovrek::config::schema
