#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "config/schema/action.hpp"
#include "models/caller/execution_error.hpp"
#include "models/caller/upstream_body.hpp"
#include "routing/plugins/executor.hpp"
#include "routing/plugins/plugin.hpp"
#include "server/app_state.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"
#include "server/task_tracker.hpp"
#include "signals/models.hpp"
#include "utils/async/mutex.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

// What a passed-through stream needs of the request.
struct PassthroughRequest {
  models::UpstreamBody body;  // the upstream body, asking for a stream
  std::string request_id;
  std::string user_id;
  std::string decision_name;
  std::string routed_model;
  signals::ExternalCalls external_calls;  // the signals' upstream calls, for the routing cost
  std::uint32_t prompt_token_estimate = 0;
  bool include_usage = false;
  // Set when the client leaves.
  std::shared_ptr<const http::RequestCancellation> cancellation;
};

// Opens the upstream stream through the action's strategy and answers at once with an event
// stream fed by a detached forwarding task (registered with `tracker` when there is one). A
// failure before the first chunk is a JSON error answer. When the strategy or the model cannot
// stream, the result is that error instead (with the whole answer when the model gave one in
// place of a stream), and the caller degrades to a buffered answer.
boost::asio::awaitable<std::expected<http::Response, models::StrategyExecutionError>>
execute_streaming_passthrough(
    std::shared_ptr<const AppState> shared_state, const config::schema::RuleAction& action,
    PassthroughRequest request, const routing::plugins::PluginExecutor& plugins,
    routing::plugins::PluginContext& plugin_context, std::shared_ptr<TaskTracker> tracker);

}  // namespace plovrek::server::routes::chat_completions::streaming
