#pragma once

// The decisions form: each entry of `decisions` is rewritten into a native rule mapping before
// decoding. The conversion never fails; what it cannot use it drops or replaces by a default,
// and decoding and validation report what is then missing. Every value it reads is looked
// through its YAML tags, and a looked-through value is copied without its tag.

#include <optional>
#include <string>
#include <string_view>

#include "utils/yaml.hpp"

namespace plovrek::config::parser {

// The string under `key` of a mapping (looked through tags); numbers are not converted.
std::optional<std::string> extract_string(const utils::yaml::YamlValue& mapping,
                                          std::string_view key);

// One decision entry as a native rule mapping (keys name, description, priority, operator,
// conditions, action, plugins); nothing for an entry that is not a mapping.
std::optional<utils::yaml::YamlValue> convert_decision_to_rule(
    const utils::yaml::YamlValue& decision);

// Full Unicode upper-casing, as the operators of the decisions form are compared.
std::string to_upper_full(std::string_view text);

}  // namespace plovrek::config::parser
