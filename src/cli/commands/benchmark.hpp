#pragma once

#include <optional>
#include <string>

#include "error/chain.hpp"

namespace plovrek::cli::commands {

// The benchmark command with its options in declaration order: sets the model switch, checks
// the two files and the format, runs the benchmark and prints or exports the report.
error::CliResult handle_benchmark(const std::string& test_set,
                                  const std::optional<std::string>& workload,
                                  const std::optional<std::string>& config,
                                  const std::optional<std::string>& output, bool use_models,
                                  const std::optional<std::string>& export_path);

}  // namespace plovrek::cli::commands
