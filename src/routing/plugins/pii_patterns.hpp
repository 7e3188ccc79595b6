#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plovrek::routing::plugins {

// The PII types found in a text, each at most once, in table order. The patterns are compiled
// once per process on first use and shared by all threads; a search that exceeds its backtracking
// limits counts as a match of that type (the filter fails closed) and logs a warning.
std::vector<std::string> detect_pii_types(std::string_view text);

// The detected names that the allow-list does not name exactly; all of them when it is empty.
std::vector<std::string> check_pii_policy(const std::vector<std::string>& detected,
                                          const std::vector<std::string>& allowed);

}  // namespace plovrek::routing::plugins
