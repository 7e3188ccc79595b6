#include "cli/commands/commands.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_benchmark(const BenchmarkArgs&) {
  return std::unexpected(error::CliError::command_execution("the benchmark command is not available yet"));
}

}  // namespace plovrek::cli::commands
