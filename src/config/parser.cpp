#include "src/config/parser.hpp"

#include <utility>

namespace plovrek::config::parser {

error::Result<utils::yaml::YamlValue> parse_config_tree(std::string_view text,
                                                        const std::optional<std::string>& path) {
  auto tree = utils::yaml::parse(text);
  if (!tree)
    return std::unexpected(error::format::convert_yaml_error(std::move(tree.error()), path));
  return std::move(*tree);
}

error::Result<schema::Config> decode_config_tree(const utils::yaml::YamlValue& tree,
                                                 const std::optional<std::string>& path) {
  auto config = schema::decode_config(tree, decode::Context{});
  if (!config) {
    return std::unexpected(error::format::convert_yaml_error(std::move(config.error()), path));
  }
  return std::move(*config);
}

error::Result<schema::Config> parse_config_with_path(std::string_view text,
                                                     std::optional<std::string> path) {
  auto tree = parse_config_tree(text, path);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return decode_config_tree(*tree, path);
}

}  // namespace plovrek::config::parser
