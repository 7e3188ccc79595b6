#include "cli/serve.hpp"

#include "cli/commands/commands.hpp"
#include "server/serve_run.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_serve(const ServeArgs& args) {
  auto settings = resolve_serve_settings(args);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (run_dry_run_if_requested(args, *settings)) return {};
  print_banner_unless_quiet(args, *settings);
  if (args.stats) {
    return std::unexpected(error::CliError::command_execution(
        "serve --stats is not available yet: the dashboard is still missing"));
  }
  return server::run_serve(settings->config_path, settings->host, settings->port, args.reset);
}

}  // namespace plovrek::cli::commands
