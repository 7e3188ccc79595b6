#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/schema/config.hpp"
#include "error/error.hpp"

namespace plovrek::config {

// The one way every command turns a configuration text into a `Config`: load it, then validate
// it completely. `path` is the file as the user gave it; it goes into every error.
error::Result<schema::Config> load_config(std::string_view text, std::optional<std::string> path);

}  // namespace plovrek::config
