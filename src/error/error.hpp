#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace plovrek::error {

// 1-based position inside a source text.
struct Location {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// An operating-system error: its code and the one text every command shows for it.
struct IoError {
  std::error_code code;
  std::string text;  // strerror's text followed by " (os error N)"

  static IoError from_errno(int errnum);
  static IoError from(std::error_code code);
  // An error that did not come with an OS code (e.g. a short read): shown as given.
  static IoError other(std::string text);
  const std::string& to_string() const { return text; }
};

namespace library {

enum class ErrorKind { Io, Parse, Validation, Config };

// Failure value of the library layer: configuration parsing, validation, secrets, tokens file.
class Error {
 public:
  static Error io(IoError io);
  static Error parse(std::string message, std::optional<std::string> file_path = std::nullopt,
                     std::optional<Location> location = std::nullopt);
  static Error validation(std::string message, std::optional<std::string> file_path = std::nullopt,
                          std::optional<Location> location = std::nullopt);
  static Error config(std::string message, std::optional<std::string> file_path = std::nullopt,
                      std::optional<Location> location = std::nullopt);

  ErrorKind kind() const { return kind_; }
  // Empty for Io.
  const std::string& message() const { return message_; }
  const std::optional<std::string>& file_path() const { return file_path_; }
  const std::optional<Location>& location() const { return location_; }
  // Set only for Io.
  const std::optional<IoError>& io() const { return io_; }

  // Display text: "Parse error: {message}" and so on; never shows the path or location.
  std::string to_string() const;
  // Variant name with its fields, for diagnostics only.
  std::string debug_string() const;

 private:
  Error(ErrorKind kind, std::string message, std::optional<std::string> file_path,
        std::optional<Location> location);

  ErrorKind kind_;
  std::string message_;
  std::optional<std::string> file_path_;
  std::optional<Location> location_;
  std::optional<IoError> io_;
};

}  // namespace library

namespace cli {

enum class CliErrorKind { Library, CommandExecution, ConfigLoad };

// Failure value of the command layer: wraps a library error or describes a command failure.
class CliError {
 public:
  static CliError library(library::Error error);
  static CliError command_execution(std::string message,
                                    std::optional<std::string> file_path = std::nullopt,
                                    std::optional<Location> location = std::nullopt);
  static CliError config_load(std::string message,
                              std::optional<std::string> file_path = std::nullopt,
                              std::optional<Location> location = std::nullopt);

  CliErrorKind kind() const { return kind_; }
  // Set only for Library.
  const std::optional<library::Error>& wrapped() const { return wrapped_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& file_path() const { return file_path_; }
  const std::optional<Location>& location() const { return location_; }

  std::string to_string() const;

 private:
  CliError(CliErrorKind kind, std::string message, std::optional<std::string> file_path,
           std::optional<Location> location);

  CliErrorKind kind_;
  std::optional<library::Error> wrapped_;
  std::string message_;
  std::optional<std::string> file_path_;
  std::optional<Location> location_;
};

}  // namespace cli

using library::Error;
using cli::CliError;

template <class T>
using Result = std::expected<T, library::Error>;

}  // namespace plovrek::error
