#pragma once

#include <string>
#include <string_view>

namespace plovrek::routing::plugins {

// The failure a plugin hook may return; the executor logs and counts it, never fails a request.
class PluginError {
 public:
  enum class Kind { ExecutionFailed, ConfigurationError, ExecutionTimeout, Internal };

  PluginError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static PluginError execution_failed(std::string m) {
    return {Kind::ExecutionFailed, std::move(m)};
  }
  static PluginError configuration(std::string m) {
    return {Kind::ConfigurationError, std::move(m)};
  }
  static PluginError timeout(std::string m) { return {Kind::ExecutionTimeout, std::move(m)}; }
  static PluginError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;
  // Label of the plugin error metric.
  std::string_view metric_label() const;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace plovrek::routing::plugins
