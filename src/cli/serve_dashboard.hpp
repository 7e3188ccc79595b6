#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/auth.hpp"
#include "error/chain.hpp"
#include "server/app_state.hpp"

namespace plovrek::cli {

// The configured model names (the state's set, in its own order) and the rule names (the
// decision engine's order) the local dashboard lists.
std::vector<std::string> dashboard_model_names(const server::AppState& state);
std::vector<std::string> dashboard_decision_names(const server::AppState& state);

// `serve --stats` once the state stands: router, listener (a failure returns before the
// terminal is touched), the usage flush task, the server as a task of its own, and the local
// dashboard in the foreground. Leaving the dashboard sends the server's only shutdown trigger;
// then the drain, the background-task wait and the final usage flush. A server failure is only
// logged; the dashboard's result is the command's.
boost::asio::awaitable<error::CliResult> serve_with_dashboard(
    server::AppState state, std::optional<config::schema::AuthConfig> auth, std::string host,
    std::uint16_t port, std::vector<std::string> model_names,
    std::vector<std::string> decision_names);

}  // namespace plovrek::cli
