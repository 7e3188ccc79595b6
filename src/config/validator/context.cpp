/*
 * Turns a failed check into an error that points at a place in the configuration text, by scanning
 * that text line by line for the needles the check supplies.
 */
#include "config/validator/context.hpp"

namespace plovrek::config::validator {

std::optional<error::Location> ValidationContext::location_for(const Needles& needles) const {
  if (!source_) return std::nullopt;
  const std::string_view text = *source_;
  std::uint64_t number = 1;
  // The `<=` lets an empty text, or the empty piece after a final newline, count as a line; after
  // the last line `start` becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty needle is found at offset 0 of whatever line is scanned first, so needles should
    // hold text.
    for (std::string_view needle : needles) {
      if (const std::size_t at = line.find(needle); at != std::string_view::npos) {
        return error::Location{number, static_cast<std::uint64_t>(at) + 1};
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

error::Error ValidationContext::validation_error(std::string message,
                                                 const Needles& needles) const {
  return error::Error::validation(std::move(message), path_,
                                  location_for(needles).value_or(error::Location{1, 1}));
}

}  // namespace plovrek::config::validator
