#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/caller/model_caller.hpp"
#include "models/caller/upstream_call_error.hpp"

namespace plovrek::routing::strategies {

// "Model call to '{}' timed out after {}ms".
std::string call_timeout_text(std::string_view model, std::uint64_t timeout_ms);

// What the client is told of a call to `model` whose deadline passed.
models::UpstreamFailure timed_out(std::string_view model);

// Seconds since `start` on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// One buffered call under the per-call time-out.
struct TimedCall {
  // The caller's answer or error; empty when the deadline passed first (the call is cancelled).
  std::optional<std::expected<chat::ModelAnswer, models::UpstreamCallError>> outcome;
  double seconds = 0;  // the call's own duration
};

// Calls `model` and waits at most `timeout_ms` for the answer. A call whose answer is ready when
// the deadline passes counts as answered.
boost::asio::awaitable<TimedCall> call_with_timeout(models::ModelCaller& caller, std::string model,
                                                    models::UpstreamBody body,
                                                    std::uint64_t timeout_ms);

}  // namespace plovrek::routing::strategies
