/*
 * Runs the benchmark command from its options through to a printed or exported report. The
 * environment switch for model use is set first, then both input files and the format are checked,
 * so a bad option fails before BenchmarkRunner is built. The runner's results are rendered in one
 * of three formats, and the text goes either to a file or to standard output. Each failure returns
 * early through the CliResult.
 */
#include "cli/commands/benchmark.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "benchmark/runner/runner.hpp"
#include "cli/commands/commands.hpp"
#include "utils/env.hpp"

namespace plovrek::cli::commands {

namespace {

constexpr const char* kSkipModelDownload = "PLOVREK_SKIP_MODEL_DOWNLOAD";

// Any stat failure counts as missing, including a parent directory that may not be searched.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Runs before the runner starts any thread, so nothing reads the environment meanwhile.
void apply_model_switch(bool use_models) {
  // Asking for models removes the variable even if the user set it. Otherwise a value already
  // present is kept, and `true` is only the default.
  if (use_models) {
    ::unsetenv(kSkipModelDownload);
  } else if (!utils::env::get(kSkipModelDownload)) {
    ::setenv(kSkipModelDownload, "true", 1);
  }
}

// The whole report as the file's content: created or truncated, nothing added.
std::expected<void, error::IoError> write_report(const std::string& path,
                                                 const std::string& report) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
  std::size_t written = 0;
  while (written < report.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `written`; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, report.data() + written, report.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the error of the write is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(error::IoError::from_errno(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return std::unexpected(error::IoError::from_errno(errno));
  return {};
}

}  // namespace

error::CliResult handle_benchmark(const std::string& test_set,
                                  const std::optional<std::string>& workload,
                                  const std::optional<std::string>& config,
                                  const std::optional<std::string>& output, bool use_models,
                                  const std::optional<std::string>& export_path) {
  apply_model_switch(use_models);
  const std::string config_path = config.value_or("config.yaml");
  if (!exists(test_set)) {
    return std::unexpected(error::ErrorChain::message("Test set file not found: " + test_set));
  }
  if (!exists(config_path)) {
    return std::unexpected(
        error::ErrorChain::message("Configuration file not found: " + config_path));
  }
  // An explicit `--output` wins: with `--export` and `json` the file holds JSON, not markdown.
  const std::string format = output.value_or(export_path ? "markdown" : "text");
  if (format != "text" && format != "json" && format != "markdown" && format != "md") {
    return std::unexpected(error::ErrorChain::message(fmt::format(
        "Invalid output format '{}'. Must be 'text', 'json', 'markdown', or 'md'", format)));
  }

  auto runner = benchmark::runner::BenchmarkRunner::from_files(test_set, workload, config_path);
  if (!runner) return std::unexpected(std::move(runner.error()));
  auto results = runner->run();
  if (!results) return std::unexpected(std::move(results.error()));

  std::string report;
  if (format == "json") {
    auto json = results->format_json();
    if (!json) return std::unexpected(error::ErrorChain::message(std::move(json.error())));
    report = std::move(*json);
  } else if (format == "text") {
    report = results->format_text();
  } else {
    // Reached for both `markdown` and `md`, the check above having refused other names.
    report = results->format_markdown();
  }

  if (export_path) {
    if (auto written = write_report(*export_path, report); !written) {
      return std::unexpected(error::ErrorChain(std::move(written.error())));
    }
    fmt::print("Benchmark summary exported to: {}\n", *export_path);
  } else {
    fmt::print("{}\n", report);
  }
  std::fflush(stdout);
  return {};
}

error::CliResult handle_benchmark(const BenchmarkArgs& args) {
  return handle_benchmark(args.test_set, args.workload, args.config, args.output, args.use_models,
                          args.export_path);
}

}  // namespace plovrek::cli::commands
