/*
 * Declares one handler for each subcommand; failure comes back in the CliResult, and options left
 * out arrive as empty optionals.
 */
#pragma once

#include "cli/cli.hpp"
#include "error/chain.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_prepare();
error::CliResult handle_serve(const ServeArgs& args);
error::CliResult handle_validate(const std::optional<std::string>& config);
error::CliResult handle_usage_command(const std::optional<std::string>& endpoint);
error::CliResult handle_benchmark(const BenchmarkArgs& args);

}  // namespace plovrek::cli::commands
