#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The configuration parsed from `text`; an empty one, and a failed expectation, when it does not
// parse.
inline config::schema::Config parsed_config(const std::string& text) {
  auto loaded = config::parser::parse_config_with_path(text, std::nullopt);
  EXPECT_TRUE(loaded.has_value()) << text << ": " << (loaded ? "" : loaded.error().message());
  return loaded ? *loaded : config::schema::Config{};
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

// A configuration text and the `validation_outcome` it should have.
struct OutcomeRow {
  std::string text;
  std::string expected;
};

inline void expect_outcomes(const std::vector<OutcomeRow>& rows) {
  for (const OutcomeRow& row : rows) {
    const std::string got = validation_outcome(row.text);
    EXPECT_EQ(got, row.expected) << row.text << "\nGOT " << got << "\nWANT " << row.expected;
  }
}

}  // namespace plovrek::testing
