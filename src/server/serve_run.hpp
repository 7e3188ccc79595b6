#pragma once

#include <cstdint>
#include <string>

#include "error/chain.hpp"

namespace plovrek::server {

// What `serve` does once its settings are resolved and the banner is out: register the metrics,
// build the application state, then serve on a multi-threaded run time until SIGINT or SIGTERM
// and the drain are over. Blocks the calling (main) thread.
error::CliResult run_serve(const std::string& config_path, const std::string& host,
                           std::uint16_t port, bool reset);

}  // namespace plovrek::server
