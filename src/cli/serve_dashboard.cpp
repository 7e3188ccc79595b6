/*
 * Runs the HTTP server and the terminal dashboard side by side, with the dashboard setting how
 * long the command lasts. Setup goes router, listener, flush task, server task; on the way out the
 * server is joined before the flush task is shut down. A one-shot channel carries the stop signal
 * to the server. Both sides run in wrappers that turn standard exceptions into results, so a
 * failure in either still passes through the teardown.
 */
#include "cli/serve_dashboard.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>

#include "cli/log.hpp"
#include "server/app_router.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"
#include "server/task_tracker.hpp"
#include "tui/run.hpp"
#include "usage/flush.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/spawn.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/log.hpp"

namespace plovrek::cli {

namespace asio = boost::asio;

namespace {

// Carries no value: a send or a close both mean "shut down".
using OneShot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holding the channel by shared pointer keeps it alive for as long as the receive is pending.
asio::awaitable<void> stop_requested(std::shared_ptr<OneShot> stop) {
  // The tuple form delivers a closed channel's error as a value; without it a close would throw
  // here instead of counting as a stop.
  co_await stop->async_receive(asio::as_tuple(asio::use_awaitable));
}

// The arguments are owned by the coroutine, because it runs on as a separate task after the call
// that created it.
asio::awaitable<error::CliResult> run_server(std::shared_ptr<server::HttpServer> http,
                                             std::shared_ptr<server::TaskTracker> background,
                                             std::shared_ptr<OneShot> stop,
                                             std::function<void()> on_drain) {
  try {
    co_await server::serve_until_stopped(std::move(http), std::move(background),
                                         stop_requested(std::move(stop)), std::move(on_drain));
  } catch (const std::exception& e) {
    co_return std::unexpected(error::ErrorChain::message(e.what()));
  }
  co_return error::CliResult{};
}

// An exception becomes an error string, so the caller goes on to stop and join the server instead
// of unwinding past it.
asio::awaitable<std::expected<void, std::string>> run_dashboard(
    std::vector<std::string> model_names, std::vector<std::string> decision_names,
    std::string label) {
  try {
    co_return co_await tui::run_tui(std::move(model_names), std::move(decision_names),
                                    std::move(label));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::vector<std::string> dashboard_model_names(const server::AppState& state) {
  if (!state.model_names) return {};
  return {state.model_names->begin(), state.model_names->end()};
}

std::vector<std::string> dashboard_decision_names(const server::AppState& state) {
  if (!state.decision_engine) return {};
  return state.decision_engine->rule_names();
}

asio::awaitable<error::CliResult> serve_with_dashboard(
    server::AppState state, std::optional<config::schema::AuthConfig> auth, std::string host,
    std::uint16_t port, std::vector<std::string> model_names,
    std::vector<std::string> decision_names) {
  auto executor = co_await asio::this_coro::executor;
  // Copied out before the state is moved into the router, because the flush task below needs both.
  auto persistence = state.usage_persistence;
  auto store = state.usage_store;

  auto router = server::app::build_router(std::move(state), auth);
  if (!router) co_return std::unexpected(std::move(router.error()));
  auto acceptor = co_await server::bind_listener(host, port);
  if (!acceptor) co_return std::unexpected(error::ErrorChain(std::move(acceptor.error())));

  // As on the plain road, the flush task starts once router and listener stand, so a failed
  // start leaves no task behind.
  std::optional<usage::FlushHandle> flush;
  if (persistence) {
    flush.emplace(usage::spawn_flush_task(executor, utils::async::blocking_pool(), store,
                                          persistence->db, persistence->flush_interval_seconds,
                                          persistence->daily_retention_days));
  }

  // Room for one message lets the stop be sent without a waiting receiver; if the server is not
  // listening yet, the signal stays in the buffer.
  auto stop = std::make_shared<OneShot>(executor, 1);
  auto background = server::TaskTracker::create();
  auto http = server::HttpServer::create(std::move(*acceptor), std::move(*router), background,
                                         utils::DescriptorBudget::process(),
                                         utils::async::current_workers());
  // As on the plain road, what was served before the drain is written as it begins. The flush
  // handle outlives the server task, which is joined below.
  usage::FlushHandle* flush_handle = flush ? &*flush : nullptr;
  // Without persistence the pointer is null and the call does nothing.
  auto write_usage = [flush_handle] {
    if (flush_handle) flush_handle->write_now();
  };
  // Spawned rather than awaited, since the dashboard below holds this coroutine until the user
  // leaves it.
  auto server_task = utils::async::spawn(executor, run_server(http, background, stop, write_usage));

  auto dashboard = co_await run_dashboard(std::move(model_names), std::move(decision_names),
                                          fmt::format("http://{}:{}", host, port));

  // The receiver may be gone already (the server ended on its own); closing wakes it otherwise.
  stop->try_send(boost::system::error_code{});
  // Sending never blocks and may find no receiver, so its result is not needed; the close covers a
  // receive that is still pending.
  stop->close();
  auto served = co_await server_task.join();
  // Two layers are tested: whether the join yielded a result, then whether that result is a
  // failure.
  if (served && !*served) {
    kLog.warn("Server error during shutdown", {{"error", served->error().to_string()}});
  }
  // Shut down only after the join, so usage from requests that finish during the drain can still
  // reach the last write.
  if (flush) co_await flush->shutdown();

  // Looked at last, so a failed dashboard still gets the server stopped and the usage flushed
  // before its error is returned.
  if (!dashboard) co_return std::unexpected(error::CliError::command_execution(dashboard.error()));
  co_return error::CliResult{};
}

}  // namespace plovrek::cli
