#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/schema/config.hpp"
#include "src/error/error.hpp"
#include "src/utils/yaml.hpp"

namespace plovrek::config::parser {

// Step one of loading: the YAML tree, or a located `Error::Parse` carrying `path`.
error::Result<utils::yaml::YamlValue> parse_config_tree(std::string_view text,
                                                        const std::optional<std::string>& path);

// The last step of loading: the tree decoded into `Config`, or an `Error::Parse` carrying
// `path` and no location.
error::Result<schema::Config> decode_config_tree(const utils::yaml::YamlValue& tree,
                                                 const std::optional<std::string>& path);

// Loads a configuration text; `path` (as the user gave it) goes into every error.
error::Result<schema::Config> parse_config_with_path(std::string_view text,
                                                     std::optional<std::string> path);

}  // namespace plovrek::config::parser
