#pragma once

#include <string_view>

namespace plovrek::utils {

// The text without leading and trailing characters of the Unicode White_Space property (ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 count as non-white and are kept.
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// The text without its leading and trailing spaces and tabs: an HTTP field value without its
// optional white space.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The text without leading spaces and tabs and trailing spaces, tabs, CRs and LFs: a header line
// or an error text as curl hands it over.
inline std::string_view trim_line(std::string_view text) {
  text = trim_blanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace plovrek::utils
