/*
 * Tests names and values byte by byte, and sets a header by erasing, then appending; set_header
 * itself runs neither check.
 */
#include "server/http/header_values.hpp"

#include <algorithm>
#include <cctype>

namespace plovrek::server::http {

namespace {

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    // Where char is signed, bytes from 128 up would otherwise be negative and be rejected as below
    // 32.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

void set_header(Headers& headers, std::string name, std::string value) {
  // Compares exact case, and must run before name is moved from; the new entry goes last.
  std::erase_if(headers, [&](const Header& h) { return h.name == name; });
  headers.push_back(Header{std::move(name), std::move(value)});
}

}  // namespace plovrek::server::http
