#include "cli/serve.hpp"

#include "cli/commands/commands.hpp"
#include "cli/serve_dashboard.hpp"
#include "server/serve_run.hpp"
#include "utils/log.hpp"

namespace plovrek::cli::commands {

namespace {

// From the moment the state stands until the dashboard's run time is gone, log lines reach only
// the dashboard's capture; the flag is cleared on every way out.
class SuppressedLogs {
 public:
  SuppressedLogs() = default;
  SuppressedLogs(const SuppressedLogs&) = delete;
  SuppressedLogs& operator=(const SuppressedLogs&) = delete;
  ~SuppressedLogs() {
    if (set_) utils::log::SUPPRESS_LOGS = false;
  }
  void set() {
    utils::log::flush();
    utils::log::SUPPRESS_LOGS = true;
    set_ = true;
  }

 private:
  bool set_ = false;
};

error::CliResult serve_with_stats(const ServeSettings& settings, bool reset) {
  SuppressedLogs suppressed;
  return server::run_serve_with(
      settings.config_path, reset, [&suppressed] { suppressed.set(); },
      [&settings](server::AppState state, std::optional<config::schema::AuthConfig> auth) {
        auto models = dashboard_model_names(state);
        auto decisions = dashboard_decision_names(state);
        return serve_with_dashboard(std::move(state), std::move(auth), settings.host, settings.port,
                                    std::move(models), std::move(decisions));
      });
}

}  // namespace

error::CliResult handle_serve(const ServeArgs& args) {
  auto settings = resolve_serve_settings(args);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (run_dry_run_if_requested(args, *settings)) return {};
  print_banner_unless_quiet(args, *settings);
  if (args.stats) return serve_with_stats(*settings, args.reset);
  // Only the in-process dashboard reads the captured log lines.
  utils::log::set_memory_capture(false);
  return server::run_serve(settings->config_path, settings->host, settings->port, args.reset);
}

}  // namespace plovrek::cli::commands
