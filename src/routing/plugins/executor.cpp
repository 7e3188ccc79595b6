/*
 * Runs a rule's plugins one after another for either the request or the response phase. Both
 * public methods go through run_hooks, with a Phase value choosing the hook, the timing fields and
 * the log texts. Each hook is awaited before the next starts, so later plugins see what earlier
 * ones left in the shared context. Errors returned by hooks become log entries and metrics, while
 * answers from request hooks are collected and merged once the loop has ended.
 */
#include "routing/plugins/executor.hpp"

#include <algorithm>
#include <map>

#include "metrics/collectors.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {

const utils::log::Logger kExecutorLog{"plovrek::routing::plugins::executor"};

struct Phase {
  bool request;
  const char* executing;
  const char* completed;
  const char* failed;
};

constexpr Phase kRequestPhase{true, "Executing request hook", "Request hook completed successfully",
                              "Request hook failed, continuing with graceful degradation"};
constexpr Phase kResponsePhase{false, "Executing response hook",
                               "Response hook completed successfully",
                               "Response hook failed, continuing with graceful degradation"};

// The answers the request hooks gave, merged as `execute_request_hooks` describes.
class Answers {
 public:
  // A later answer of the same rank replaces the earlier one. The rank is read first because the
  // answer is moved into the map on the next line.
  void add(Respond respond) {
    last_ = respond.rank;
    latest_.insert_or_assign(last_, std::move(respond));
  }

  // The lowest rank supplies the answer, but the body comes from whichever hook answered last.
  // Rank 1 followed by rank 2 gives the first answer with the second's body; rank 2 followed by
  // rank 1 gives the rank 1 answer whole. Moves out of the map, hence callable only on an rvalue.
  RequestOutcome outcome() && {
    if (latest_.empty()) return Continue{};
    auto first = latest_.begin();
    Respond chosen = std::move(first->second);
    if (first->first != last_) chosen.body = std::move(latest_.at(last_).body);
    return chosen;
  }

 private:
  std::map<int, Respond> latest_;  // by rank
  int last_ = 0;
};

// The plugin list and the context are held by reference across suspensions, so both must outlive
// the awaited operation.
boost::asio::awaitable<RequestOutcome> run_hooks(
    const std::vector<std::shared_ptr<const Plugin>>& plugins, PluginContext& context,
    std::string_view user_id, const Phase& phase) {
  using Clock = std::chrono::steady_clock;
  std::string decision_name = context.decision.rule_name.value_or("default");
  std::string user(user_id);
  // Set before the loop so that even the first request hook can read it.
  if (phase.request) context.metadata["user_id"] = user;
  Answers answers;
  for (const auto& plugin : plugins) {
    std::string name(plugin->name());
    std::string type(plugin->plugin_type());
    if (kExecutorLog.enabled(utils::log::Level::Debug)) {
      kExecutorLog.debug(phase.executing, {{"plugin_name", name}, {"plugin_type", type}});
    }
    // The context has one pair of timing fields per phase, so each plugin overwrites the previous
    // one's values.
    auto& started = phase.request ? context.request_hook_started : context.response_hook_started;
    auto& duration = phase.request ? context.request_hook_duration : context.response_hook_duration;
    started = Clock::now();
    // The duration metric has its own start time and does not depend on the context's field still
    // being set after the hook.
    auto local_start = Clock::now();
    // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
    std::expected<void, PluginError> result;
    if (phase.request) {
      auto outcome = co_await plugin->on_request(context);
      if (!outcome) {
        // The result starts as success, so a hook that merely continues needs no branch here.
        result = std::unexpected(std::move(outcome.error()));
      } else if (auto* respond = std::get_if<Respond>(&*outcome)) {
        answers.add(std::move(*respond));
      }
    } else {
      result = co_await plugin->on_response(context);
    }
    if (started) duration = Clock::now() - *started;
    double seconds = std::chrono::duration<double>(Clock::now() - local_start).count();
    if (result) {
      auto ms =
          duration ? std::chrono::duration_cast<std::chrono::milliseconds>(*duration).count() : 0;
      if (kExecutorLog.enabled(utils::log::Level::Debug)) {
        kExecutorLog.debug(phase.completed,
                           {{"plugin_name", name}, {"duration_ms", std::to_string(ms)}});
      }
      metrics::collectors::increment_plugin_execution(type, decision_name, "success", user);
    } else {
      kExecutorLog.warn(
          phase.failed,
          {{"plugin_name", name}, {"plugin_type", type}, {"error", result.error().to_string()}});
      metrics::collectors::increment_plugin_execution(type, decision_name, "error", user);
      metrics::collectors::increment_plugin_errors(type, result.error().metric_label(), user);
    }
    metrics::collectors::observe_plugin_execution_duration(type, user, seconds);
  }
  // In the response phase nothing was added, so this yields Continue, which execute_response_hooks
  // discards.
  co_return std::move(answers).outcome();
}

}  // namespace

bool PluginExecutor::needs_whole_answer() const {
  return std::ranges::any_of(plugins_, [](const auto& p) { return p->needs_whole_answer(); });
}

boost::asio::awaitable<RequestOutcome> PluginExecutor::execute_request_hooks(
    PluginContext& context, std::string_view user_id) const {
  co_return co_await run_hooks(plugins_, context, user_id, kRequestPhase);
}

boost::asio::awaitable<void> PluginExecutor::execute_response_hooks(
    PluginContext& context, std::string_view user_id) const {
  co_await run_hooks(plugins_, context, user_id, kResponsePhase);
}

}  // namespace plovrek::routing::plugins
