/*
 * Tests how errors become the one-line text shown to a command-line user. An error is wrapped in
 * an ErrorChain, each context() call adds an outer message, and format_cli_error turns the chain
 * into text. An error with a known path is shown as path, optional position and message, without
 * the outer context; otherwise the chain is joined from the outermost message inwards.
 */
#include "error/format.hpp"

#include <gtest/gtest.h>

namespace plovrek::error {
namespace {

using format::extract_file_path_from_message;
using format::format_cli_error;

// Adds the outer message that the rendering tests expect to vanish when a path is known and to
// lead the line when it is not.
ErrorChain in_command(ErrorChain chain, const char* command = "validate") {
  return std::move(chain).context(std::string("Failed to execute ") + command + " command");
}

// Path and position are left out of to_string(); the formatter adds them. Wrapping stacks the
// prefixes, as in "Library error: Parse error: x".
TEST(ErrorDisplay, VariantsShowPrefixAndMessageOnly) {
  auto v = Error::validation("bad", "cfg.yaml", Location{3, 4});
  EXPECT_EQ(v.to_string(), "Validation error: bad");
  EXPECT_EQ(Error::io(IoError::from_errno(ENOENT)).to_string(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(CliError::library(Error::parse("x")).to_string(), "Library error: Parse error: x");
  EXPECT_EQ(CliError::config_load("m").to_string(), "Failed to load configuration: m");
  EXPECT_EQ(CliError::command_execution("m").to_string(), "Command execution failed: m");
}

TEST(ErrorChainWalk, IoErrorReportsItsCause) {
  ErrorChain chain(Error::io(IoError::from_errno(EACCES)));
  auto links = chain.links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].text, "Permission denied (os error 13)");
  // A CliError ends the walk: its wrapped error is not a separate link.
  EXPECT_EQ(ErrorChain(CliError::library(Error::io(IoError::from_errno(EACCES)))).links().size(),
            1u);
}

struct RenderCase {
  const char* name;
  ErrorChain chain;
  std::string expected;
};

// Position 0:0 means unknown, so only the path is printed. A configuration load error loses its
// own prefix once a path is shown. The I/O error carries no path, so /etc/x.yaml is taken from its
// message text and put in front, while the message itself stays whole.
TEST(FormatCliError, RendersEachForm) {
  std::vector<RenderCase> cases;
  cases.push_back({"located validation error",
                   in_command(Error::validation("duplicate model name", "c.yaml", Location{7, 5})),
                   "c.yaml:7:5: Validation error: duplicate model name"});
  cases.push_back({"path without location",
                   in_command(Error::parse("missing field `name`", "c.yaml")),
                   "c.yaml: Parse error: missing field `name`"});
  cases.push_back(
      {"config load keeps message without prefix",
       in_command(CliError::config_load("Configuration file not found at 'x'", "x"), "serve"),
       "x: Configuration file not found at 'x'"});
  cases.push_back({"command execution without path is a chain",
                   in_command(CliError::command_execution("no endpoint"), "usage"),
                   "Failed to execute usage command: Command execution failed: no endpoint"});
  cases.push_back({"plain os error", in_command(IoError::from_errno(EISDIR)),
                   "Failed to execute validate command: Is a directory (os error 21)"});
  cases.push_back({"line zero is no position and is left out",
                   in_command(Error::validation("bad token", "tokens.yaml", Location{0, 0})),
                   "tokens.yaml: Validation error: bad token"});
  cases.push_back({"library wrapped located error",
                   in_command(CliError::library(Error::parse("oops", "a.yaml", Location{1, 2}))),
                   "a.yaml:1:2: Parse error: oops"});
  cases.push_back({"io error with a path in its text",
                   in_command(Error::io(IoError::other("failed to open /etc/x.yaml: denied"))),
                   "/etc/x.yaml: IO error: failed to open /etc/x.yaml: denied"});
  cases.push_back({"single message is the fallback", ErrorChain::message("alone"), "alone"});
  for (auto& c : cases) {
    EXPECT_EQ(format_cli_error(c.chain), c.expected) << c.name;
  }
}

// Only neighbouring repeats are merged: b, b, a gives "a: b", but a, b, a keeps all three. If a
// single text remains, as with x wrapped in x, the fallback is returned instead.
TEST(FormatErrorChain, DropsConsecutiveDuplicatesOnly) {
  auto chain = std::move(std::move(ErrorChain::message("b")).context("b")).context("a");
  EXPECT_EQ(format::format_error_chain(chain, "fb"), "a: b");
  auto apart = std::move(std::move(ErrorChain::message("a")).context("b")).context("a");
  EXPECT_EQ(format::format_error_chain(apart, "fb"), "a: b: a");
  EXPECT_EQ(format::format_error_chain(std::move(ErrorChain::message("x")).context("x"), "fb"),
            "fb");
}

// A path ends before the colon that follows it. URLs, a leading double slash and /api/v1 are not
// taken as files, and an asterisk discards the candidate instead of cutting it down to /tmp/a.
// UTF-8 letters are kept both before and inside a path.
TEST(ExtractFilePath, GuessesPaths) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"cannot read /var/lib/a.db: busy", "/var/lib/a.db"},
      {"see https://example.org/x for details", std::nullopt},
      {"from //server/share", std::nullopt},
      {"failed at ./conf/a.yaml now", "./conf/a.yaml"},
      {"endpoint /api/v1 failed", std::nullopt},
      {"no path here", std::nullopt},
      {"bad /tmp/a*b", std::nullopt},
      {"d\xC3\xA9j\xC3\xA0 /tmp/\xC3\xA9t\xC3\xA9.yaml", "/tmp/\xC3\xA9t\xC3\xA9.yaml"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_file_path_from_message(c.text), c.expected) << c.text;
}

TEST(FormatErrorCode, Prefix) {
  EXPECT_EQ(format::format_error_code(1, "x"), "Error (code: 1): x");
}

}  // namespace
}  // namespace plovrek::error
