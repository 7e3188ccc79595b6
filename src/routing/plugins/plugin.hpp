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
#include "utils/log.hpp"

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

// A request hook that answers the client itself, in place of the model. The route sends the
// answer as it describes itself and names no plugin.
struct Respond {
  // How the body reaches the client.
  enum class Form {
    // A refusal: the body as it is with `status`, or to a stream request its text replayed as
    // events with finish reason content_filter, under `model`; the usage store records `model`
    // with no tokens.
    Refusal,
    // A stored model answer: rebuilt under the request's id and the body's model (else the
    // decision's), replayed as its own events to a stream request; its tokens are counted and
    // recorded as a call to that model would be.
    Stored,
  };
  // A header of the answer. A value that is not a valid header value is left out of a replayed
  // stream, and replaced by `fallback` (when given) on a JSON answer.
  struct Header {
    std::string name;
    std::string value;
    std::optional<std::string> fallback;
    bool operator==(const Header&) const = default;
  };

  // When several hooks answer one request, the answer of lowest rank wins with the latest
  // headers, score and log line given at that rank; the body sent is the one the last answering
  // hook gave.
  int rank = 0;
  Form form = Form::Refusal;
  unsigned status = 200;  // of a refusal sent as JSON
  // A whole chat-completion object.
  nlohmann::json body;
  std::string model;  // a refusal's
  std::vector<Header> headers;
  // What the plugin measured to answer (a block's confidence, a cache hit's similarity).
  std::optional<double> score;
  // The line the route logs for the answer: the request id, then these fields; a stored
  // answer's line has its model before them and the tokens it saved after them.
  utils::log::Level log_level = utils::log::Level::Warn;
  std::string log_message;
  utils::log::Fields log_fields;

  bool operator==(const Respond&) const = default;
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
  // streamed through from the model, and `response_body` is filled only when a plugin of the
  // request says so.
  virtual bool needs_whole_answer() const { return false; }
};

// The result of a request hook that does not answer.
inline std::expected<RequestOutcome, PluginError> go_on() { return RequestOutcome{Continue{}}; }

}  // namespace plovrek::routing::plugins
