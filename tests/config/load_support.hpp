#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/loader.hpp"
#include "config/parser.hpp"
#include "error/chain.hpp"
#include "error/format.hpp"

namespace plovrek::testing {

// The text of a fixture under tests/fixtures/config.
inline std::string read_config_fixture(const std::string& name) {
  std::ifstream in(std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/config/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one line a failed `validate` prints for this error.
inline std::string rendered_validate_error(error::Error error) {
  error::ErrorChain chain =
      error::ErrorChain(std::move(error)).context("Failed to execute validate command");
  return error::format::format_error_code(1, error::format::format_cli_error(chain));
}

// The message of a failed load, or "" when the text loads.
inline std::string load_message(const std::string& text) {
  auto loaded = config::parser::parse_config_with_path(text, std::nullopt);
  return loaded ? std::string() : loaded.error().message();
}

// "line:column: message" of a failed load-and-validate, or "valid".
inline std::string validation_outcome(const std::string& text) {
  auto loaded = config::load_config(text, "F");
  if (loaded) return "valid";
  const auto& e = loaded.error();
  if (e.kind() != error::library::ErrorKind::Validation)
    return "not a validation error: " + e.message();
  return std::to_string(e.location()->line) + ":" + std::to_string(e.location()->column) + ": " +
         e.message();
}

}  // namespace plovrek::testing
