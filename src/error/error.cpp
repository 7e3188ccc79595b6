/*
 * Builds the error values and renders them as text on demand. An IoError fixes its text when it is
 * created; a library error holds either an IoError or a message with an optional path and
 * location; a CLI error holds its own message or wraps a library error. Rendering chooses a prefix
 * by kind and asks the inner error for the rest. It dereferences io_ and wrapped_ without a test,
 * so an error of those kinds has to come from the factory that fills them.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace plovrek::error {

IoError IoError::from_errno(int errnum) {
  return from(std::error_code(errnum, std::generic_category()));
}

IoError IoError::from(std::error_code code) {
  std::string text;
  // In these two categories the value is treated as an OS error number: on Linux, ENOENT becomes
  // "No such file or directory (os error 2)". The numbers of other categories mean something else
  // to strerror, so those supply their own message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    text = fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
  } else {
    text = code.message();
  }
  return IoError{code, std::move(text)};
}

// The default error_code has the value 0 and tests as no error, so callers have to go by the text
// rather than the code.
IoError IoError::other(std::string text) { return IoError{std::error_code{}, std::move(text)}; }

namespace library {

Error::Error(ErrorKind kind, std::string message, std::optional<std::string> file_path,
             std::optional<Location> location)
    : kind_(kind),
      message_(std::move(message)),
      file_path_(std::move(file_path)),
      location_(location) {}

// Message, path and location stay empty; everything this kind reports comes from io_.
Error Error::io(IoError io) {
  Error e(ErrorKind::Io, {}, std::nullopt, std::nullopt);
  e.io_ = std::move(io);
  return e;
}

Error Error::parse(std::string message, std::optional<std::string> file_path,
                   std::optional<Location> location) {
  return Error(ErrorKind::Parse, std::move(message), std::move(file_path), location);
}

Error Error::validation(std::string message, std::optional<std::string> file_path,
                        std::optional<Location> location) {
  return Error(ErrorKind::Validation, std::move(message), std::move(file_path), location);
}

Error Error::config(std::string message, std::optional<std::string> file_path,
                    std::optional<Location> location) {
  return Error(ErrorKind::Config, std::move(message), std::move(file_path), location);
}

// The path and location are not part of this text; debug_string is the one that shows them.
std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Io:
      return "IO error: " + io_->text;
    case ErrorKind::Parse:
      return "Parse error: " + message_;
    case ErrorKind::Validation:
      return "Validation error: " + message_;
    case ErrorKind::Config:
      return "Configuration error: " + message_;
  }
  // Reached only if kind_ matches no case. A new ErrorKind needs a case here and in debug_string,
  // or it renders as an empty string.
  return {};
}

namespace {

std::string debug_fields(std::string_view name, const std::string& message,
                         const std::optional<std::string>& file_path,
                         const std::optional<Location>& location) {
  std::string path = file_path ? fmt::format("Some(\"{}\")", *file_path) : "None";
  std::string loc = location ? fmt::format("Some(Location {{ line: {}, column: {} }})",
                                           location->line, location->column)
                             : "None";
  return fmt::format("{} {{ message: \"{}\", file_path: {}, location: {} }}", name, message, path,
                     loc);
}

}  // namespace

std::string Error::debug_string() const {
  switch (kind_) {
    case ErrorKind::Io:
      return fmt::format("Io({})", io_->text);
    case ErrorKind::Parse:
      return debug_fields("Parse", message_, file_path_, location_);
    case ErrorKind::Validation:
      return debug_fields("Validation", message_, file_path_, location_);
    case ErrorKind::Config:
      return debug_fields("Config", message_, file_path_, location_);
  }
  return {};
}

}  // namespace library

namespace cli {

CliError::CliError(CliErrorKind kind, std::string message, std::optional<std::string> file_path,
                   std::optional<Location> location)
    : kind_(kind),
      message_(std::move(message)),
      file_path_(std::move(file_path)),
      location_(location) {}

// The wrapped error keeps its own path and location; the outer fields stay empty.
CliError CliError::library(library::Error error) {
  CliError e(CliErrorKind::Library, {}, std::nullopt, std::nullopt);
  e.wrapped_ = std::move(error);
  return e;
}

CliError CliError::command_execution(std::string message, std::optional<std::string> file_path,
                                     std::optional<Location> location) {
  return CliError(CliErrorKind::CommandExecution, std::move(message), std::move(file_path),
                  location);
}

CliError CliError::config_load(std::string message, std::optional<std::string> file_path,
                               std::optional<Location> location) {
  return CliError(CliErrorKind::ConfigLoad, std::move(message), std::move(file_path), location);
}

// Prefixes add up for a wrapped error: a parse error with message x reads "Library error: Parse
// error: x".
std::string CliError::to_string() const {
  switch (kind_) {
    case CliErrorKind::Library:
      return "Library error: " + wrapped_->to_string();
    case CliErrorKind::CommandExecution:
      return "Command execution failed: " + message_;
    case CliErrorKind::ConfigLoad:
      return "Failed to load configuration: " + message_;
  }
  return {};
}

}  // namespace cli
}  // namespace plovrek::error
