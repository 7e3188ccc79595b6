#include "routing/strategies/per_call_timeout.hpp"

#include <fmt/format.h>

#include <utility>

#include "utils/async/deadline.hpp"

namespace plovrek::routing::strategies {

std::string call_timeout_text(std::string_view model, std::uint64_t timeout_ms) {
  return fmt::format("Model call to '{}' timed out after {}ms", model, timeout_ms);
}

models::UpstreamFailure timed_out(std::string_view model) {
  return {models::UpstreamFailure::Cause::Timeout, std::string(model), 0, std::nullopt,
          std::nullopt};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

boost::asio::awaitable<TimedCall> call_with_timeout(models::ModelCaller& caller, std::string model,
                                                    models::UpstreamBody body,
                                                    std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = utils::async::deadline_after(timeout_ms);
  auto call = caller.call_model(std::move(model), std::move(body));
  TimedCall timed;
  // A success produced after the deadline's cancellation reached the call was ready in time; an
  // error then may be the call's report of its own cancellation.
  timed.outcome = co_await utils::async::with_deadline(
      std::move(call), deadline, [](const auto& outcome) { return outcome.has_value(); });
  timed.seconds = seconds_since(start);
  co_return timed;
}

}  // namespace plovrek::routing::strategies
