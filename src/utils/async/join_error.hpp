#pragma once

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>

namespace plovrek::utils::async {

// Why a task or a blocking job produced no value: it threw ("panicked") or it was aborted.
class JoinError {
 public:
  enum class Kind { Panic, Cancelled };

  static JoinError panic(std::optional<std::string> what) {
    return JoinError(Kind::Panic, std::move(what));
  }
  static JoinError cancelled() { return JoinError(Kind::Cancelled, std::nullopt); }
  // The panic error of a caught exception: its what() for a std::exception, else no text.
  static JoinError from_exception(const std::exception_ptr& error);

  Kind kind() const { return kind_; }
  bool is_panic() const { return kind_ == Kind::Panic; }

  // "task panicked: {what}", "task panicked" for a non-standard exception, "task was cancelled".
  std::string to_string() const;

 private:
  JoinError(Kind kind, std::optional<std::string> what) : kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::optional<std::string> what_;
};

}  // namespace plovrek::utils::async

template <>
struct fmt::formatter<plovrek::utils::async::JoinError> : fmt::formatter<std::string> {
  auto format(const plovrek::utils::async::JoinError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
