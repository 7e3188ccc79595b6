/*
 * Fits chat requests to a model's context window by estimating their tokens and cutting messages,
 * and wraps another caller so that one context-length rejection can be answered with a shorter
 * body. Both call methods go through `run`, which looks up the window, fits the body, times the
 * first attempt and asks `plan_retry` for a second body. `plan_retry` uses the same fitting
 * function in its forced mode, on the body that was sent rather than the one received. When it has
 * nothing to offer, the first attempt's rejection is returned.
 */
#include "models/client/context_aware_model_caller.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "chat/context_window.hpp"
#include "chat/estimates.hpp"
#include "chat/overflow.hpp"
#include "chat/request.hpp"
#include "metrics/collectors.hpp"
#include "models/client/log.hpp"
#include "utils/log.hpp"

namespace plovrek::models::client {
namespace {

using chat::ChatCompletionRequest;
using models::UpstreamCallError;
using Strategy = config::schema::ContextOverflowStrategy;

// Truncation toward zero into the u64 range: NaN and negatives give 0.
std::uint64_t truncate_to_u64(double value) {
  // Written as a negation because comparisons with NaN are false: `value <= 0.0` would let NaN
  // through to the cast, which is undefined for it.
  if (!(value > 0.0)) return 0;
  // The constant is 2^64. The largest u64 has no exact double and would round up to it, so the
  // test must be `>=`; from here up the cast would be undefined.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::chrono::nanoseconds budget_from_ms(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max())
          .count());
  // Larger counts would overflow the signed nanosecond conversion below, so they saturate: 30000
  // gives 30 s, while anything above `kMaxMs` gives the longest duration.
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string whole_ms(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

UpstreamCallError exceeds_window(std::uint64_t total, std::string_view model,
                                 std::uint64_t effective, std::uint64_t window, Strategy strategy) {
  std::string text =
      chat::window_refusal_text_with_strategy(total, model, effective, window, strategy);
  // The refusal is plovrek's own and names no endpoint: the client is told it whole.
  models::UpstreamFailure told{models::UpstreamFailure::Cause::Status, std::string(model), 0,
                               std::nullopt, text};
  // `told` already holds its own copy of the text, so the original can be moved into the error.
  // Its status is 0 because no upstream answered.
  return UpstreamCallError::context_length_exceeded(std::move(text)).with_upstream(std::move(told));
}

}  // namespace

FitResult fit_request_to_context_window(const UpstreamBody& body, std::string_view model,
                                        std::optional<std::uint64_t> context_window,
                                        double headroom_ratio, Strategy strategy, bool forced) {
  // None is read in two ways: `run` sends the body as it is, while `plan_retry` takes it to mean
  // that there is nothing to retry with.
  if (!context_window || body.value() == nullptr) return std::nullopt;
  // Decoding takes its own copy: the value stays shared with the other attempts.
  auto request = ChatCompletionRequest::from_value(*body.value());
  if (!request) return std::nullopt;

  const chat::WindowDemand demand = chat::window_demand(*request);
  const std::uint64_t message_tokens = demand.message_tokens;
  const std::uint64_t total = demand.total_tokens();
  const std::uint64_t effective = chat::effective_context_window(*context_window, headroom_ratio);
  // A total equal to the effective window still fits: with 900, a total of 900 is left alone and
  // 901 is cut. A forced fit goes on regardless, since the upstream has already contradicted the
  // estimate.
  if (!forced && total <= effective) return std::nullopt;

  std::uint64_t budget = demand.message_budget(effective);
  std::optional<std::vector<chat::ChatMessage>> kept;
  if (forced) {
    // When the fixed tokens alone reach the window, dropping messages cannot make room.
    if (effective <= demand.fixed_tokens()) return std::nullopt;
    // The cap makes the cut real even when the budget has room: 1000 message tokens with a budget
    // of 900 are cut to 800, while a budget of 500 stays 500.
    budget = std::min(budget, truncate_to_u64(static_cast<double>(message_tokens) * 0.8));
    kept = chat::apply_context_overflow_strategy(strategy, request->messages, budget);
    // `plan_retry` drops this error, so on a retry the client gets the upstream's rejection
    // instead of this refusal.
    if (!kept) {
      return std::unexpected(exceeds_window(total, model, effective, *context_window, strategy));
    }
    // A retry that keeps no turn, or cuts nothing, cannot fare better than the first attempt.
    if (!chat::holds_turn(*kept) || chat::estimate_messages_tokens(*kept) >= message_tokens) {
      return std::nullopt;
    }
  } else {
    kept = chat::cut_to_window(strategy, request->messages, budget);
    if (!kept) {
      return std::unexpected(exceeds_window(total, model, effective, *context_window, strategy));
    }
  }

  // Logged before the move below, while the original and the shortened lists can both still be
  // counted.
  kLog.info("Truncated messages for model context window",
            {{"model", std::string(model)},
             {"original_messages", std::to_string(request->messages.size())},
             {"truncated_messages", std::to_string(kept->size())},
             {"estimated_tokens", std::to_string(total)},
             {"context_window", std::to_string(*context_window)},
             {"effective_window", std::to_string(effective)},
             {"forced", forced ? "true" : "false"}});
  request->messages = std::move(*kept);
  auto value = request->to_value();
  if (!value) {
    return std::unexpected(UpstreamCallError::model_call_failed(
        "Failed to re-serialize truncated request: " + value.error()));
  }
  return std::optional<UpstreamBody>(UpstreamBody::from_value(std::move(*value)));
}

// An empty `clock` is replaced here because `run` calls it unchecked, and calling an empty
// std::function throws.
ContextAwareModelCaller::ContextAwareModelCaller(
    std::shared_ptr<models::ModelCaller> inner,
    std::shared_ptr<const ContextWindows> context_windows,
    const config::schema::ConfigDefaults& defaults, Clock clock)
    : time_budget_(budget_from_ms(config::schema::request_timeout_ms(defaults))),
      inner_(std::move(inner)),
      context_windows_(std::move(context_windows)),
      headroom_ratio_(defaults.context_headroom_ratio),
      overflow_strategy_(config::schema::context_overflow(defaults)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<UpstreamBody> ContextAwareModelCaller::plan_retry(const RetryContext& context,
                                                                const UpstreamBody& body,
                                                                std::chrono::nanoseconds elapsed) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  // Doubling beyond half the maximum would overflow, so it is capped. The test below is strict:
  // with a 30 s budget, a first attempt of 14 s allows a retry and one of 15 s does not.
  const auto doubled = elapsed > kMax / 2 ? kMax : elapsed * 2;
  if (doubled < context.time_budget) {
    auto fitted =
        fit_request_to_context_window(body, context.model, context.context_window,
                                      context.headroom_ratio, context.overflow_strategy, true);
    // The outer test rules out an error, the inner one an empty result. Both fall through to the
    // "skipped" count, as does a lack of time.
    if (fitted && *fitted) return std::move(**fitted);
  } else {
    kLog.warn("Skipping context-length retry: not enough time budget left for a second attempt",
              {{"model", context.model},
               {"elapsed_ms", whole_ms(elapsed)},
               {"budget_ms", whole_ms(context.time_budget)}});
  }
  metrics::collectors::increment_context_length_retries(context.model, "skipped");
  return std::nullopt;
}

template <class T, class Attempt>
boost::asio::awaitable<std::expected<T, UpstreamCallError>> ContextAwareModelCaller::run(
    std::string model, UpstreamBody body, const Attempt& attempt, std::string_view retry_message) {
  RetryContext context{model, std::nullopt, time_budget_, headroom_ratio_, overflow_strategy_};
  // A missing table or an unlisted model leaves the window unset, which turns off both the first
  // fit and the retry.
  if (context_windows_) {
    if (auto found = context_windows_->find(model); found != context_windows_->end()) {
      context.context_window = found->second;
    }
  }

  // A body already fitted to this model's window by its builder is not estimated again.
  UpstreamBody sent = std::move(body);
  if (sent.fitted_model() != model) {
    auto fitted = fit_request_to_context_window(sent, model, context.context_window,
                                                headroom_ratio_, overflow_strategy_, false);
    if (!fitted) co_return std::unexpected(std::move(fitted.error()));
    if (*fitted) sent = std::move(**fitted);
  }

  // Started after the fitting, so that `elapsed` covers the attempt alone, which is what a second
  // attempt is expected to cost.
  const auto start = clock_();
  // `sent` is passed as a copy because `plan_retry` still needs it. If it was already cut, the
  // forced fit takes its 80 % from the cut messages.
  auto first = co_await attempt(model, sent);
  if (first || first.error().kind() != UpstreamCallError::Kind::ContextLengthExceeded) {
    co_return std::move(first);
  }
  auto retry_body = plan_retry(context, sent, clock_() - start);
  if (!retry_body) co_return std::move(first);
  kLog.warn(std::string(retry_message), {{"model", model}, {"error", first.error().text()}});

  // There is no loop: a second context-length rejection is returned as it is and counted as
  // "failed".
  auto second = co_await attempt(model, std::move(*retry_body));
  metrics::collectors::increment_context_length_retries(model, second ? "recovered" : "failed");
  co_return std::move(second);
}

boost::asio::awaitable<std::expected<chat::ModelAnswer, UpstreamCallError>>
ContextAwareModelCaller::call_model(std::string model, UpstreamBody body) {
  // Named, and passed by reference: g++ 12 destroys some temporaries of a co_await expression
  // twice.
  auto inner = inner_;
  // The reference to `inner` stays valid because the local lives in this coroutine's frame until
  // `run` has finished; the local also keeps the wrapped caller alive meanwhile.
  const auto attempt = [&inner](std::string m, UpstreamBody b) {
    return inner->call_model(std::move(m), std::move(b));
  };
  auto result = co_await run<chat::ModelAnswer>(
      std::move(model), std::move(body), attempt,
      "Upstream rejected request for context length; retrying once with forced truncation");
  co_return result;
}

boost::asio::awaitable<std::expected<sse::SseEventStream, UpstreamCallError>>
ContextAwareModelCaller::call_model_stream(std::string model, UpstreamBody body) {
  auto inner = inner_;
  // The first attempt ends when the stream opens, not at its last event, so the time test in
  // `plan_retry` measures only the wait for the opening.
  const auto attempt = [&inner](std::string m, UpstreamBody b) {
    return inner->call_model_stream(std::move(m), std::move(b));
  };
  auto result = co_await run<sse::SseEventStream>(
      std::move(model), std::move(body), attempt,
      "Upstream rejected streamed request for context length; retrying once with forced "
      "truncation");
  co_return std::move(result);
}

}  // namespace plovrek::models::client
