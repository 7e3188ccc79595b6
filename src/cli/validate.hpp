#pragma once

#include <expected>
#include <string>

#include "error/chain.hpp"

namespace plovrek::cli {

// Reads a configuration file whole as UTF-8: a missing file is the not-found configuration
// error, any other failure the plain OS error.
std::expected<std::string, error::ErrorChain> read_config_text(const std::string& path);

}  // namespace plovrek::cli
