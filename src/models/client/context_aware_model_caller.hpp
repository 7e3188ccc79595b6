#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/schema/defaults.hpp"
#include "models/caller/model_caller.hpp"
#include "models/caller/upstream_call_error.hpp"
#include "models/sse/event_stream.hpp"

namespace plovrek::models::client {

// Model name -> declared context window in tokens; the application state's table, shared.
using ContextWindows = std::unordered_map<std::string, std::uint64_t>;

// A body that fits the model's window as it is (none: send the received body), a new body with
// fewer messages, or the reason nothing may be sent.
using FitResult = std::expected<std::optional<UpstreamBody>, models::UpstreamCallError>;

// Fits a chat request to `context_window` less the headroom share, with `strategy`. A forced fit
// (the retry after an upstream rejection) cuts the messages to at most 80 % of their estimate
// even when the local estimate says they fit, and gives up (none) unless a user, assistant or
// tool message remains and the estimate shrank. A body that is not a chat request, or a model
// without a known window, is left unchanged.
FitResult fit_request_to_context_window(const UpstreamBody& body, std::string_view model,
                                        std::optional<std::uint64_t> context_window,
                                        double headroom_ratio,
                                        config::schema::ContextOverflowStrategy strategy,
                                        bool forced);

// The middle link of the caller chain: fits every request to the window of the model actually
// called (unless the body says it was already fitted to that model's window), and retries once with
// a forced fit when the upstream still rejects it for context length and at least half of the time
// budget is left.
class ContextAwareModelCaller : public models::ModelCaller {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct RetryContext {
    std::string model;
    std::optional<std::uint64_t> context_window;
    std::chrono::nanoseconds time_budget;
    double headroom_ratio = 0.1;
    config::schema::ContextOverflowStrategy overflow_strategy =
        config::schema::ContextOverflowStrategy::TruncateMiddle;
  };

  // The time budget is `request_timeout_ms` (30000 when unset); `clock` measures the first
  // attempt (the steady clock unless given).
  ContextAwareModelCaller(std::shared_ptr<models::ModelCaller> inner,
                          std::shared_ptr<const ContextWindows> context_windows,
                          const config::schema::ConfigDefaults& defaults, Clock clock = {});

  boost::asio::awaitable<std::expected<chat::ModelAnswer, models::UpstreamCallError>> call_model(
      std::string model, UpstreamBody body) override;

  // A context-length rejection is a failure to open the stream; the retried stream is returned
  // once it opens.
  boost::asio::awaitable<std::expected<sse::SseEventStream, models::UpstreamCallError>>
  call_model_stream(std::string model, UpstreamBody body) override;

  // The body for the one retry after the rejection of `body`, whose attempt took `elapsed`, or
  // none. Retries only while twice the elapsed time is still under the budget. Counts the
  // "skipped" outcome itself.
  static std::optional<UpstreamBody> plan_retry(const RetryContext& context,
                                                const UpstreamBody& body,
                                                std::chrono::nanoseconds elapsed);

 private:
  template <class T, class Attempt>
  boost::asio::awaitable<std::expected<T, models::UpstreamCallError>> run(
      std::string model, UpstreamBody body, const Attempt& attempt, std::string_view retry_message);

  std::chrono::nanoseconds time_budget_;
  std::shared_ptr<models::ModelCaller> inner_;
  std::shared_ptr<const ContextWindows> context_windows_;
  double headroom_ratio_;
  config::schema::ContextOverflowStrategy overflow_strategy_;
  Clock clock_;
};

}  // namespace plovrek::models::client
