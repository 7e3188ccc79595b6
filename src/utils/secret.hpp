#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace plovrek::utils {

// A secret value (token, key). Formatting it prints "[redacted]"; only `expose()` gives the text,
// for the one place that must send it (an Authorization header, a digest).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace plovrek::utils

template <>
struct fmt::formatter<plovrek::utils::Secret> : fmt::formatter<std::string_view> {
  auto format(const plovrek::utils::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
