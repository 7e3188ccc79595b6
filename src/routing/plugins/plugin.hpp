#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "routing/decision_engine.hpp"
#include "routing/plugins/plugin_error.hpp"

namespace plovrek::routing::plugins {

using HeaderMap = std::unordered_map<std::string, std::string>;
using Metadata = std::unordered_map<std::string, nlohmann::json>;

// The per-request state handed to every plugin hook, lent to one hook at a time.
struct PluginContext {
  PluginContext(DecisionResult decision, nlohmann::json request_body, HeaderMap request_headers)
      : decision(std::move(decision)),
        request_body(std::move(request_body)),
        request_headers(std::move(request_headers)) {}

  DecisionResult decision;
  std::optional<std::chrono::steady_clock::time_point> request_hook_started;
  std::optional<std::chrono::steady_clock::duration> request_hook_duration;
  std::optional<std::chrono::steady_clock::time_point> response_hook_started;
  std::optional<std::chrono::steady_clock::duration> response_hook_duration;
  nlohmann::json request_body;
  std::optional<nlohmann::json> response_body;
  HeaderMap request_headers;  // lower-case names, visible ASCII values
  HeaderMap response_headers;
  Metadata metadata;

  // True when the metadata holds the JSON boolean true under `key`.
  bool flag(std::string_view key) const;
};

using HookResult = boost::asio::awaitable<std::expected<void, PluginError>>;

// A request plugin: immutable settings, two hooks. Hooks that do no work complete at once.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view plugin_type() const = 0;
  virtual HookResult on_request(PluginContext& context) const = 0;
  virtual HookResult on_response(PluginContext& context) const = 0;
};

}  // namespace plovrek::routing::plugins
