#include "cli/serve.hpp"

#include "cli/commands/commands.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_serve(const ServeArgs& args) {
  auto settings = resolve_serve_settings(args);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (run_dry_run_if_requested(args, *settings)) return {};
  print_banner_unless_quiet(args, *settings);
  return std::unexpected(
      error::CliError::command_execution("the serve command is not available yet"));
}

}  // namespace plovrek::cli::commands
