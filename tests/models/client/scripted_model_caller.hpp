#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metric.hpp"
#include "models/caller/model_caller.hpp"

namespace plovrek::models::client::testing {

using models::UpstreamCallError;

// A steady clock that moves only when told.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// An inner caller that answers from a script, one step per call (buffered and streamed alike),
// and records what it was sent, as text. A buffered success is the step's text parsed as an
// answer; a streamed one is a stream of one data event holding the text.
class ScriptedModelCaller : public models::ModelCaller {
 public:
  struct Step {
    std::expected<std::string, UpstreamCallError> answer;
    std::chrono::milliseconds clock_advance{0};  // moved on the fake clock during the call
    std::chrono::milliseconds delay{0};          // a real wait on a timer
    bool storable = true;  // false: the answer is marked as one no cache may store
  };
  struct Call {
    std::string model;
    std::string body;
    bool streamed = false;
    std::optional<std::string> fitted_model;  // what the body said it was fitted to
  };

  explicit ScriptedModelCaller(FakeClock* clock = nullptr) : clock_(clock) {}

  void then(std::expected<std::string, UpstreamCallError> answer,
            std::chrono::milliseconds clock_advance = {}, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    steps_.push_back({std::move(answer), clock_advance, delay});
  }

  // The next answer came with unread bytes after it on its connection: it may not be stored.
  void then_followed_by_unread_bytes(std::string answer) {
    std::lock_guard lock(mutex_);
    steps_.push_back({std::move(answer), {}, {}, false});
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::awaitable<std::expected<chat::ModelAnswer, UpstreamCallError>> call_model(
      std::string model, models::UpstreamBody body) override {
    Step step = co_await answer(std::move(model), std::move(body), false);
    if (!step.answer) co_return std::unexpected(std::move(step.answer.error()));
    chat::ModelAnswer given = chat::ModelAnswer::from_text(std::move(*step.answer));
    if (!step.storable) given.forbid_storing();
    co_return given;
  }

  boost::asio::awaitable<std::expected<models::sse::SseEventStream, UpstreamCallError>>
  call_model_stream(std::string model, models::UpstreamBody body) override {
    Step step = co_await answer(std::move(model), std::move(body), true);
    if (!step.answer) co_return std::unexpected(std::move(step.answer.error()));
    co_return models::sse::SseEventStream(std::make_unique<OneEvent>(std::move(*step.answer)));
  }

 private:
  class OneEvent : public models::sse::SseEventSource {
   public:
    explicit OneEvent(std::string text) : text_(std::move(text)) {}
    boost::asio::awaitable<std::optional<models::sse::SseItem>> next() override {
      if (!text_) co_return std::nullopt;
      auto event = models::sse::SseEvent::data(std::move(*text_));
      text_.reset();
      co_return models::sse::SseItem(std::move(event));
    }

   private:
    std::optional<std::string> text_;
  };

  boost::asio::awaitable<Step> answer(std::string model, models::UpstreamBody body, bool streamed) {
    Step step{std::string("{\"answer\":\"default\"}"), {}, {}};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(model), body.to_text(), streamed, body.fitted_model()});
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (clock_ != nullptr) clock_->now += step.clock_advance;
    if (step.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, step.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return step;
  }

  FakeClock* clock_;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

// A body as the callers take it, parsed from its text.
inline models::UpstreamBody body_of(const std::string& text) {
  return models::UpstreamBody::from_text(text);
}

// The same object as the road's builder hands it over: written in key order with its members'
// spans, its value parsed only when asked for. `text` must be a JSON object.
inline models::UpstreamBody written_body_of(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text);
  std::string written;
  std::vector<utils::json::MemberSpan> members;
  utils::json::KeyOrderObject object(&value.get_ref<const nlohmann::json::object_t&>(), written,
                                     &members);
  object.finish();
  return models::UpstreamBody::from_written_object(std::move(written), std::move(members));
}

// The caller's answer as text.
inline std::expected<std::string, UpstreamCallError> text_of(
    std::expected<chat::ModelAnswer, UpstreamCallError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->to_text();
}

inline double counter_value(const metrics::MetricOutcome<metrics::CounterVec>& metric,
                            std::initializer_list<std::string_view> labels) {
  std::vector<std::string_view> values(labels);
  if (!metric) return 0.0;
  return metric->get(values).value_or(0.0);
}

}  // namespace plovrek::models::client::testing
