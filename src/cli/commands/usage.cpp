/*
 * Settles the endpoint and then the token, and runs the terminal dashboard on a runtime that lives
 * only for this call. Both settings are trimmed and must be non-empty before the log writer is
 * muted, so either setup error returns with logging still on. A dashboard failure, returned or
 * thrown, comes back as the same kind of command error.
 */
#include <exception>
#include <string>

#include "cli/commands/commands.hpp"
#include "tui/run.hpp"
#include "utils/async/runtime.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/white_space.hpp"

namespace plovrek::cli::commands {

namespace {

constexpr const char* kNoEndpoint =
    "No server endpoint provided. Pass --endpoint <url> or set PLOVREK_ENDPOINT.";
constexpr const char* kNoToken =
    "No token found. Set the PLOVREK_TOKEN environment variable (the token is never accepted on "
    "the command line).";

// Mutes the standard-error log writer while the dashboard owns the terminal, whatever way the
// run ends.
struct SuppressLogs {
  SuppressLogs() {
    // Flushing comes before the flag, so earlier log lines are written out before the dashboard
    // draws.
    utils::log::flush();
    utils::log::SUPPRESS_LOGS = true;
  }
  ~SuppressLogs() { utils::log::SUPPRESS_LOGS = false; }
  SuppressLogs(const SuppressLogs&) = delete;
  SuppressLogs& operator=(const SuppressLogs&) = delete;
};

}  // namespace

error::CliResult handle_usage_command(const std::optional<std::string>& endpoint_arg) {
  // An --endpoint that trims to nothing fails without looking at the environment.
  const std::optional<std::string> raw_endpoint =
      endpoint_arg ? endpoint_arg : utils::env::get("PLOVREK_ENDPOINT");
  const std::string endpoint(raw_endpoint ? utils::trim_white_space(*raw_endpoint) : "");
  if (endpoint.empty()) return std::unexpected(error::CliError::command_execution(kNoEndpoint));

  const auto raw_token = utils::env::get("PLOVREK_TOKEN");
  std::string token(raw_token ? utils::trim_white_space(*raw_token) : "");
  if (token.empty()) return std::unexpected(error::CliError::command_execution(kNoToken));

  std::expected<void, std::string> result;
  {
    // The inner block ends the muting before the result is examined. The runtime, declared later,
    // is destroyed first and so still winds down muted.
    SuppressLogs muted;
    try {
      utils::async::Runtime runtime(utils::async::RuntimeOptions{2, 1});
      result = runtime.block_on(tui::run_tui_remote(endpoint, std::move(token)));
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
  }
  if (!result) return std::unexpected(error::CliError::command_execution(result.error()));
  return {};
}

}  // namespace plovrek::cli::commands
