#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "routing/decision_engine.hpp"
#include "routing/plugins/plugin_error.hpp"

namespace plovrek::routing::plugins {

using HeaderMap = std::unordered_map<std::string, std::string>;
using Metadata = std::unordered_map<std::string, nlohmann::json>;

// The per-request state handed to every plugin hook, lent to one hook at a time. Plugins are
// shared by concurrent requests: whatever a plugin keeps for one request lives here.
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
};

// A request hook that lets the request go on to the model.
struct Continue {};

// A request hook that answers the client itself, in place of the model.
struct Respond {
  // Listed in the order in which they win when several plugins answer one request.
  enum class Kind { JailbreakBlock, PiiBlock, CacheHit };

  Kind kind = Kind::JailbreakBlock;
  // A filter's refusal (a whole chat-completion object) or the cached answer.
  nlohmann::json answer;
  // The block's confidence, or the cache hit's similarity.
  std::optional<double> score;
  // The personal-data types that were denied (a personal-data block only).
  std::vector<std::string> pii_types;
};

using RequestOutcome = std::variant<Continue, Respond>;

using RequestHookResult = boost::asio::awaitable<std::expected<RequestOutcome, PluginError>>;
using HookResult = boost::asio::awaitable<std::expected<void, PluginError>>;

// A request plugin: settings fixed when it is built, two hooks. Hooks that do no work complete
// at once. One object serves every request of its rule, concurrently.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view plugin_type() const = 0;
  virtual RequestHookResult on_request(PluginContext& context) const = 0;
  virtual HookResult on_response(PluginContext& context) const = 0;
  // True for plugins that read or replace the model's whole answer: their requests are never
  // streamed through from the model.
  virtual bool needs_whole_answer() const { return false; }
};

// The result of a request hook that does not answer.
inline std::expected<RequestOutcome, PluginError> go_on() { return RequestOutcome{Continue{}}; }

}  // namespace plovrek::routing::plugins
