#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace plovrek::config::validator {

using Needles = std::vector<std::string_view>;

// The path and text of one validation run. Every check builds its error here, from a message
// and the texts (needles) whose place in the configuration locates it.
class ValidationContext {
 public:
  ValidationContext(std::optional<std::string> path, std::optional<std::string> source)
      : path_(std::move(path)), source_(std::move(source)) {}

  // The earliest line holding any needle; the column is the byte offset + 1 of the first needle,
  // in list order, found on that line. None without a source or when no line holds a needle.
  std::optional<error::Location> location_for(const Needles& needles) const;

  // `Error::Validation` with the run's path and a location that is always present (line 1,
  // column 1 when no needle is found).
  error::Error validation_error(std::string message, const Needles& needles) const;

  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
  std::optional<std::string> source_;
};

using Check = error::Result<void>;

// A failed check, as passes return it.
inline std::unexpected<error::Error> fail(const ValidationContext& context, std::string message,
                                          const Needles& needles) {
  return std::unexpected(context.validation_error(std::move(message), needles));
}

}  // namespace plovrek::config::validator
