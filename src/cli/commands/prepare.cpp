#include "cli/commands/commands.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_prepare() {
  return std::unexpected(error::CliError::command_execution("the prepare command is not available yet"));
}

}  // namespace plovrek::cli::commands
