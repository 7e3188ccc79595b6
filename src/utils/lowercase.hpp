#pragma once

#include <string>
#include <string_view>

namespace plovrek::utils {

// Full Unicode lower-casing of a whole text (multi-character mappings and the final-sigma rule
// apply). Invalid UTF-8 bytes are kept as U+FFFD.
std::string to_lower_full(std::string_view text);

}  // namespace plovrek::utils
