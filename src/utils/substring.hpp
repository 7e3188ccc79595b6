#pragma once

#include <cstddef>
#include <string_view>

namespace plovrek::utils {

// Where `needle` first occurs in `haystack`, or npos: std::string_view::find's answer. It tests
// the needle's first and last bytes at sixteen places at once, so that a byte common in the text
// (the first letter of a keyword) costs no comparison of its own.
std::size_t find_substring(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace plovrek::utils
