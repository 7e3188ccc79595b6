#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovrek::utils::env {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> get(const char* name);
// True when the variable is present, whatever its value.
bool is_set(const char* name);

bool is_valid_utf8(std::string_view text);

// Strict decimal port: optional "+", digits only, no white space, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// Trims white space at both ends, then an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_u64_trimmed(std::string_view text);
// Optional "+" and decimal digits that fit 64 bits, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace plovrek::utils::env
