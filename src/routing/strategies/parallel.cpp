/*
 * Calls all models of the action at once and returns the answer of the earliest model in order
 * that succeeds, not of the quickest. Each spawned task makes one timed call and sends one report
 * into a shared channel. The coroutine files each report in the slot of its model and after each
 * one checks whether the winner is settled. Once it is, the remaining tasks are aborted; if no
 * model succeeds, the slots are turned into one combined error.
 */
#include "routing/strategies/parallel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "routing/strategies/action_models.hpp"
#include "routing/strategies/all_models_failed.hpp"
#include "routing/strategies/per_call_timeout.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::routing::strategies::parallel {
namespace {

namespace asio = boost::asio;
using config::schema::RoutingStrategy;

// What one task reports: its call, or nothing when the call ended abnormally (threw).
struct AttemptReport {
  std::size_t index = 0;
  std::optional<TimedCall> call;
};
using ReportChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, AttemptReport)>;

// Owns its arguments, and shares the caller and the channel, so a task that outlives the execution
// for a moment still has valid objects to use.
asio::awaitable<void> attempt(std::size_t index, std::string model, models::UpstreamBody body,
                              std::shared_ptr<models::ModelCaller> caller, std::uint64_t timeout_ms,
                              std::shared_ptr<ReportChannel> reports) {
  AttemptReport report{index, std::nullopt};
  try {
    report.call =
        co_await call_with_timeout(*caller, std::move(model), std::move(body), timeout_ms);
  } catch (...) {
    // Reported without a call: the slot fails at once, so later models can still win.
  }
  // The channel holds one report per task, so this never waits or fails while it is open.
  reports->try_send(boost::system::error_code{}, std::move(report));
}

// Aborts every task still running when the execution ends, however it ends.
class AttemptTasks {
 public:
  AttemptTasks() = default;
  AttemptTasks(const AttemptTasks&) = delete;
  AttemptTasks& operator=(const AttemptTasks&) = delete;
  ~AttemptTasks() { abort_all(); }

  void add(utils::async::JoinHandle<void> task) { tasks_.push_back(std::move(task)); }
  // Clearing the list makes a second call do nothing, so the destructor may run after an explicit
  // abort.
  void abort_all() {
    for (auto& task : tasks_) {
      if (!task.is_finished()) task.abort();
    }
    tasks_.clear();
  }

 private:
  std::vector<utils::async::JoinHandle<void>> tasks_;
};

struct Slot {
  enum class State { Pending, Succeeded, Failed };
  State state = State::Pending;
  std::optional<models::UpstreamCallError> error;  // a failure without one ended abnormally
  chat::ModelAnswer answer;
  double seconds = 0;
};

asio::awaitable<ExecutionOutcome> run(std::optional<StrategyExecutionError> refusal,
                                      std::vector<std::string> models,
                                      std::shared_ptr<models::ModelCaller> caller,
                                      models::UpstreamBody body, std::uint64_t timeout_ms) {
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto executor = co_await asio::this_coro::executor;
  // Room for one report per model, which is what lets attempt() use try_send without waiting for a
  // reader.
  auto reports = std::make_shared<ReportChannel>(executor, models.size());
  // Declared before the first spawn, so that leaving this coroutine early, even by an exception,
  // aborts the tasks already started.
  AttemptTasks tasks;
  for (std::size_t index = 0; index < models.size(); ++index) {
    tasks.add(utils::async::spawn(
        executor, attempt(index, models[index], body, caller, timeout_ms, reports)));
  }

  std::vector<Slot> slots(models.size());
  // Waits for exactly as many reports as there are tasks. A task that sent none would leave this
  // loop waiting, which is why attempt() also reports calls that threw.
  for (std::size_t received = 0; received < models.size(); ++received) {
    AttemptReport report = co_await reports->async_receive(asio::use_awaitable);
    Slot& slot = slots[report.index];
    // Failed unless a success is found below; a report without a call keeps this state and has no
    // error.
    slot.state = Slot::State::Failed;
    if (report.call) {
      slot.seconds = report.call->seconds;
      auto& outcome = report.call->outcome;
      if (!outcome) {
        slot.error =
            models::UpstreamCallError::timeout(call_timeout_text(models[report.index], timeout_ms))
                .with_upstream(timed_out(models[report.index]));
      } else if (!outcome->has_value()) {
        slot.error = std::move(outcome->error());
      } else {
        slot.state = Slot::State::Succeeded;
        slot.answer = std::move(**outcome);
      }
    }

    // Reports arrive in any order, so the scan restarts at the first model. A pending slot stops
    // it, because that model would outrank later successes. With A, B, C: B succeeds first, but A
    // is pending, so nothing is returned; then A fails, the scan passes it and B wins as a
    // fallback, while C is aborted if still running.
    for (std::size_t index = 0; index < slots.size(); ++index) {
      if (slots[index].state == Slot::State::Pending) break;
      if (slots[index].state == Slot::State::Failed) continue;
      tasks.abort_all();
      co_return StrategyExecutionResult{std::move(models[index]), std::move(slots[index].answer),
                                        index != 0, slots[index].seconds};
    }
  }

  // Reached only when every slot has failed. Reading the slots rather than the arrivals puts the
  // texts in model order and makes the last model's failure the last one, however the calls
  // finished.
  AllModelsFailed failures;
  for (const Slot& slot : slots) {
    if (slot.state != Slot::State::Failed) continue;
    if (slot.error) {
      // Time-outs come this way too, already wrapped as call errors, so their display text is
      // joined rather than the bare text that the fallback walk adds.
      failures.add_error(*slot.error);
    } else {
      failures.add_silent();
    }
  }
  co_return std::unexpected(failures.error());
}

}  // namespace

asio::awaitable<ExecutionOutcome> ParallelExecutor::execute(
    const config::schema::RuleAction& action, std::shared_ptr<models::ModelCaller> caller,
    models::UpstreamBody body) const {
  return run(check_strategy(RoutingStrategy::Parallel, action), model_order(action),
             std::move(caller), std::move(body), timeout_ms_);
}

}  // namespace plovrek::routing::strategies::parallel
