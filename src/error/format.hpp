#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/chain.hpp"

namespace plovrek::error::format {

// One line for a failed command: a located configuration error as "file:line:column: message",
// a file without a location as "file: message", anything else as the chain of messages.
std::string format_cli_error(const ErrorChain& failure);

// The chain's display texts joined by ": " with consecutive duplicates dropped; the fallback when
// fewer than two remain.
std::string format_error_chain(const ErrorChain& failure, std::string fallback);

// Best guess of a file path inside an I/O error text.
std::optional<std::string> extract_file_path_from_message(std::string_view text);

std::string format_error_code(std::int32_t code, std::string_view rendered);

}  // namespace plovrek::error::format
