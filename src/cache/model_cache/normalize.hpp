#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/yaml.hpp"

namespace plovrek::cache::model_cache {

// A copy of `value` in which every mapping has text keys (a non-text key becomes its canonical
// text) sorted by byte order, stably; sequences keep their order, scalars and tags are copied.
utils::yaml::YamlValue normalize_value(const utils::yaml::YamlValue& value);

// The member `name` of a mapping when it is a non-negative integer, as its low 32 bits; none
// for anything else (a negative integer, a float such as 100.0, a text, no such member).
std::optional<std::uint32_t> extract_u32(const utils::yaml::YamlValue& value,
                                         std::string_view name);

// A deterministic compact text of a document value: JSON-like, with integers and floats told
// apart (1 against 1.0), non-finite floats as .inf, -.inf and .nan, and tags written before
// their value.
void write_canonical(const utils::yaml::YamlValue& value, std::string& out);

}  // namespace plovrek::cache::model_cache
