/*
 * Turns a YAML failure into the library's parse error, so that callers deal with one error type;
 * an absent location stays absent.
 */
#include "error/yaml_error.hpp"

#include <utility>

namespace plovrek::error::format {

library::Error convert_yaml_error(YamlError error, std::optional<std::string> file_path) {
  return library::Error::parse(std::move(error.message), std::move(file_path), error.location);
}

}  // namespace plovrek::error::format
