#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/yaml.hpp"

namespace plovrek::routing::plugins {

using utils::yaml::YamlValue;

// Typed readers of one configuration key, looking through tags. Absent when the configuration
// is not a mapping, the key is missing or the value does not convert; nothing is logged.
std::optional<std::vector<std::string>> get_config_strings(const YamlValue& configuration,
                                                           std::string_view key);
// The sequence itself, without copying it.
const YamlValue::Sequence* get_config_sequence(const YamlValue& configuration,
                                               std::string_view key);
std::optional<std::string_view> get_config_string(const YamlValue& configuration,
                                                  std::string_view key);
std::optional<bool> get_config_bool(const YamlValue& configuration, std::string_view key);
std::optional<float> get_config_f32(const YamlValue& configuration, std::string_view key);
std::optional<std::int64_t> get_config_i64(const YamlValue& configuration, std::string_view key);
std::optional<std::uint64_t> get_config_u64(const YamlValue& configuration, std::string_view key);

}  // namespace plovrek::routing::plugins
