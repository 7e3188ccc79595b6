#pragma once

#include <string>
#include <string_view>

#include "server/http/request.hpp"

// Checks on header names and values that plovrek writes, and writing one.
namespace plovrek::server::http {

// A header value may hold tab and bytes from 32 up, except 127.
bool is_valid_header_value(std::string_view value);
// A token: letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name);

// Replaces every earlier value of the header (names are lower case).
void set_header(Headers& headers, std::string name, std::string value);

}  // namespace plovrek::server::http
