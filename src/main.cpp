#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "cli/commands/commands.hpp"
#include "cli/thread_cap.hpp"
#include "error/format.hpp"
#include "signals/nn/threads.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"

// jemalloc: a background purging thread and one second of dirty-page decay. The thread caches
// keep blocks up to 64 KiB (32 KiB by default): the language detector allocates two buffers of
// 40-64 KiB a request, which would otherwise take the arena's slow path each time.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,tcache_max:65536";
}

namespace {

using namespace plovrek;

struct Dispatch {
  const char* name;
  error::CliResult result;
};

Dispatch run(const cli::Commands& command) {
  return std::visit(
      [](const auto& args) -> Dispatch {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, cli::PrepareArgs>) {
          return {"prepare", cli::commands::handle_prepare()};
        } else if constexpr (std::is_same_v<T, cli::ServeArgs>) {
          return {"serve", cli::commands::handle_serve(args)};
        } else if constexpr (std::is_same_v<T, cli::ValidateArgs>) {
          return {"validate", cli::commands::handle_validate(args.config)};
        } else if constexpr (std::is_same_v<T, cli::UsageArgs>) {
          return {"usage", cli::commands::handle_usage_command(args.endpoint)};
        } else {
          return {"benchmark", cli::commands::handle_benchmark(args)};
        }
      },
      command);
}

bool wants_debug(const cli::Commands& command) {
  if (std::holds_alternative<cli::UsageArgs>(command)) return true;
  if (auto* serve = std::get_if<cli::ServeArgs>(&command)) return serve->stats;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::parse_args(args);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->code;
  }
  const auto& command = std::get<cli::Cli>(parsed).command;
  // Local inference's idle threads spin only briefly in OpenMP unless the user chose otherwise;
  // this restarts the process once, before any thread of ours exists.
  if (std::holds_alternative<cli::ServeArgs>(command) ||
      std::holds_alternative<cli::BenchmarkArgs>(command)) {
    utils::log::flush();  // held lines would not survive the exec
    signals::nn::restart_with_short_spin(argv);
  }

  auto level = wants_debug(command) ? utils::log::Level::Debug : utils::log::Level::Info;
  // Colours only on a terminal; NO_COLOR turns them off there too.
  auto no_color = utils::env::get("NO_COLOR");
  bool ansi = ::isatty(STDERR_FILENO) == 1 && !(no_color && !no_color->empty());
  utils::log::init_logging(utils::log::filter_text_from_env(level), ansi);
  cli::apply_inference_thread_cap();

  auto [name, result] = run(command);
  if (result) return 0;
  auto wrapped = std::move(result.error()).context(std::string("Failed to execute ") + name +
                                                   " command");
  std::string line = error::format::format_error_code(1, error::format::format_cli_error(wrapped));
  line.push_back('\n');
  utils::log::flush();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}
