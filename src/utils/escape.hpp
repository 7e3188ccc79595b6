#pragma once

#include <string>
#include <string_view>

namespace plovrek::utils {

// The text in double quotes with quotes, backslashes and control characters escaped
// ("abc" -> "\"abc\"", a newline -> "\\n", other controls -> "\\u{1b}").
std::string quote_escaped(std::string_view text);

}  // namespace plovrek::utils
