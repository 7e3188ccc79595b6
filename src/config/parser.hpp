#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/schema/config.hpp"
#include "error/error.hpp"
#include "utils/yaml.hpp"

namespace plovrek::config::parser {

// Step one of loading: the YAML tree, or a located `Error::Parse` carrying `path`.
error::Result<utils::yaml::YamlValue> parse_config_tree(std::string_view text,
                                                        const std::optional<std::string>& path);

// The last step of loading: the tree decoded into `Config`, or an `Error::Parse` carrying
// `path` and no location.
error::Result<schema::Config> decode_config_tree(const utils::yaml::YamlValue& tree,
                                                 const std::optional<std::string>& path);

// Checks the operator spellings of the decisions form against the text: a rules operator must
// upper-case to AND, OR or NOR, a condition operator lower-case to one of the accepted
// spellings. The failure is an `Error::Validation` located by `find_operator_location`.
error::Result<void> validate_decision_operators(const utils::yaml::YamlValue& tree,
                                                const std::optional<std::string>& path,
                                                std::string_view text);

// The first line holding both "operator:" and `op` (the whole text is searched); the column is
// the byte offset of `op` in that line plus one.
std::optional<error::Location> find_operator_location(std::string_view text, std::string_view op);

// Rewrites the decisions form into the native keys: `providers.models` replaces `models`,
// `providers.default_model` goes into `defaults`, `decisions` is removed and its converted rules
// replace `rules` when at least one converts. A replaced key keeps its place; new keys go last.
utils::yaml::YamlValue normalize_config_value(utils::yaml::YamlValue tree);

// Loads a configuration text: parse, check the decisions operators, rewrite, decode. `path` (as the
// user gave it) goes into every error.
error::Result<schema::Config> parse_config_with_path(std::string_view text,
                                                     std::optional<std::string> path);

}  // namespace plovrek::config::parser
