/*
 * Runs parsing and then validation on one text, so a caller gets either a configuration that
 * passed both or the error of the first that failed.
 */
#include "config/loader.hpp"

#include "config/parser.hpp"
#include "config/validator/validator.hpp"

namespace plovrek::config {

error::Result<schema::Config> load_config(std::string_view text, std::optional<std::string> path) {
  auto config = parser::parse_config_with_path(text, path);
  if (!config) return config;
  // The path is moved only here, because the parse above still needed its own copy.
  if (auto valid = validator::validate_with_source(*config, std::move(path), std::string(text));
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return config;
}

}  // namespace plovrek::config
