#include "cli/commands/commands.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_serve(const ServeArgs&) {
  return std::unexpected(error::CliError::command_execution("the serve command is not available yet"));
}

}  // namespace plovrek::cli::commands
