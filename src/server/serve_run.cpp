#include "server/serve_run.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>

#include "metrics/registry.hpp"
#include "server/app.hpp"
#include "server/log.hpp"
#include "server/server.hpp"
#include "signals/concurrency.hpp"
#include "utils/async/runtime.hpp"
#include "utils/available_parallelism.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/log.hpp"

namespace plovrek::server {

namespace {

// Blocking work besides inference: database reads and writes, the flush.
constexpr std::size_t kBlockingThreads = 4;

// `inference_permits`: the resolved inference limit, also handed to the inference gate.
utils::async::RuntimeOptions runtime_options(std::size_t inference_permits) {
  utils::async::RuntimeOptions options;
  // Start-up, accepting, signals and the process's timers on the home worker; every connection
  // on one of the connection workers, one per processor this process may use.
  options.workers = utils::available_parallelism_or(2);
  options.blocking_threads = kBlockingThreads;
  // One inference thread per permit of the inference gate, so a permitted job never waits.
  options.inference_threads = inference_permits;
  return options;
}

// The descriptor budget made (the soft limit raised to the hard one), and its figure logged.
void log_descriptor_budget() {
  const auto& budget = utils::DescriptorBudget::process();
  rlimit limit{};
  std::string soft = "unknown";
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    soft = limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
  }
  kLog.info("Descriptor budget", {{"limit", soft},
                                  {"budget", std::to_string(budget.total())},
                                  {"reserved", std::to_string(budget.reserved())}});
}

}  // namespace

error::CliResult run_serve(const std::string& config_path, const std::string& host,
                           std::uint16_t port, bool reset) {
  return run_serve_with(
      config_path, reset, [] {},
      [&host, port](AppState state, std::optional<config::schema::AuthConfig> auth) {
        return start_server_with_state_and_auth(std::move(state), std::move(auth), host, port);
      });
}

error::CliResult run_serve_with(const std::string& config_path, bool reset,
                                const std::function<void()>& before_body, const ServeBody& body) {
  // A client that leaves must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  metrics::init_metrics();
  log_descriptor_budget();

  // The run time exists before the state, because the HTTP client is bound to its executor;
  // nothing runs on it until serving starts.
  std::optional<utils::async::Runtime> runtime;
  auto built = app::load_app(
      config_path, reset,
      [&runtime](const config::schema::Config& config)
          -> std::expected<app::StartUpRunTime, error::ErrorChain> {
        const std::size_t permits = signals::concurrency::resolve_inference_concurrency(
            config.defaults.max_inference_concurrency);
        try {
          runtime.emplace(runtime_options(permits));
        } catch (const std::system_error& e) {
          return std::unexpected(error::IoError::from(e.code()));
        }
        return app::StartUpRunTime{
            utils::async::Executors(runtime->executor(), runtime->worker_executors()), permits};
      });
  if (!built) return std::unexpected(std::move(built.error()));
  auto [state, auth] = std::move(*built);

  before_body();
  error::CliResult result;
  try {
    result = runtime->block_on(body(std::move(state), std::move(auth)));
  } catch (const std::exception& e) {
    result = std::unexpected(error::ErrorChain::message(e.what()));
  }
  runtime->shutdown();
  return result;
}

}  // namespace plovrek::server
