#pragma once

#include <optional>
#include <string>

#include "error/error.hpp"

namespace plovrek::error {

// A failure of the YAML reader (syntax, caps, duplicate keys: located) or of a record
// decoder working on the value tree (no location).
struct YamlError {
  std::string message;
  std::optional<Location> location;
};

}  // namespace plovrek::error

namespace plovrek::error::format {

// `Error::Parse` with the error's own text, the path as the user gave it and the error's
// 1-based location when it has one.
library::Error convert_yaml_error(YamlError error, std::optional<std::string> file_path);

}  // namespace plovrek::error::format
