#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/schema/auth.hpp"
#include "error/chain.hpp"
#include "server/app_state.hpp"

namespace plovrek::server {

// What `serve` does once its settings are resolved and the banner is out: register the metrics,
// build the application state, then serve on a multi-threaded run time until SIGINT or SIGTERM
// and the drain are over. Blocks the calling (main) thread.
error::CliResult run_serve(const std::string& config_path, const std::string& host,
                           std::uint16_t port, bool reset);

// What runs on the run time once the application state stands.
using ServeBody = std::function<boost::asio::awaitable<error::CliResult>(
    AppState, std::optional<config::schema::AuthConfig>)>;

// The road of run_serve with another body: register the metrics, build the application state
// and its run time, call `before_body` on the calling thread, then run `body` on the run time to
// its end and drop the run time. A state that fails to build calls neither.
error::CliResult run_serve_with(const std::string& config_path, bool reset,
                                const std::function<void()>& before_body, const ServeBody& body);

}  // namespace plovrek::server
