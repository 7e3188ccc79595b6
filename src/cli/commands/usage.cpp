#include "cli/commands/commands.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_usage_command(const std::optional<std::string>&) {
  return std::unexpected(error::CliError::command_execution("the usage command is not available yet"));
}

}  // namespace plovrek::cli::commands
