#pragma once

#include <optional>
#include <string>

#include "config/schema/config.hpp"
#include "error/error.hpp"

namespace plovrek::config::validator {

// Checks a loaded configuration completely: the inline checks, then every pass in order. The
// first failure is the result, an `Error::Validation` located in `source` and carrying `path`.
error::Result<void> validate_with_source(const schema::Config& config,
                                         std::optional<std::string> path,
                                         std::optional<std::string> source);

}  // namespace plovrek::config::validator
