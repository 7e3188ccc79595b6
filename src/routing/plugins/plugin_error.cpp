/*
 * Turns a plugin failure's kind into a readable message prefix and into a fixed label for the
 * error metric.
 */
#include "routing/plugins/plugin_error.hpp"

namespace plovrek::routing::plugins {

std::string PluginError::to_string() const {
  switch (kind_) {
    case Kind::ExecutionFailed:
      return "Plugin execution failed: " + message_;
    case Kind::ConfigurationError:
      return "Plugin configuration error: " + message_;
    case Kind::ExecutionTimeout:
      return "Plugin execution timeout: " + message_;
    case Kind::Internal:
      return "Plugin internal error: " + message_;
  }
  // Reached only when kind_ holds no named enumerator; with no default case, compilers can warn
  // about a kind added without its own text.
  return message_;
}

std::string_view PluginError::metric_label() const {
  switch (kind_) {
    case Kind::ExecutionFailed:
      return "execution_failed";
    case Kind::ConfigurationError:
      return "configuration_error";
    case Kind::ExecutionTimeout:
      return "timeout";
    case Kind::Internal:
      return "internal_error";
  }
  return "internal_error";
}

}  // namespace plovrek::routing::plugins
