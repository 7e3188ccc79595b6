#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace plovrek::error {

// The owned failure of a command: context messages wrapped around one root error. Walking it
// yields the links outermost first: each context, the root, then the root's causes.
class ErrorChain {
 public:
  using Root = std::variant<library::Error, cli::CliError, IoError, std::string>;

  // One link as the renderer sees it: its display text and, when it is one, the typed error.
  struct Link {
    std::string text;
    const library::Error* error = nullptr;
    const cli::CliError* cli_error = nullptr;
    const IoError* io_error = nullptr;
  };

  ErrorChain(library::Error error) : root_(std::move(error)) {}
  ErrorChain(cli::CliError error) : root_(std::move(error)) {}
  ErrorChain(IoError error) : root_(std::move(error)) {}
  static ErrorChain message(std::string text) { return ErrorChain(Root(std::move(text))); }

  // Wraps the chain in an outer context message.
  ErrorChain context(std::string text) &&;

  std::vector<Link> links() const;
  // Display text of the outermost link.
  std::string to_string() const;
  const Root& root() const { return root_; }

 private:
  explicit ErrorChain(Root root) : root_(std::move(root)) {}

  std::vector<std::string> contexts_;  // innermost last
  Root root_;
};

using CliResult = std::expected<void, ErrorChain>;

}  // namespace plovrek::error
