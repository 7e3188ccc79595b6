#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/caller/model_caller.hpp"

namespace plovrek::routing::strategies::testing {

using Delay = std::chrono::milliseconds;

// What the fake does for one model.
struct Script {
  Delay delay{0};  // before the answer (or the opened stream); cancellable
  std::expected<std::string, models::UpstreamCallError> answer = std::string("answer");
  bool blocks = false;  // wait by sleeping the thread: the answer is ready, whatever the deadline
  bool throws = false;  // the call throws after its delay
  // Streamed calls: the items after their own delays; the stream ends after the last.
  std::vector<std::pair<Delay, models::sse::SseItem>> events;
};

// What happened, shared by the fake and the streams it hands out.
struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;      // every call_model and call_model_stream, in order
  std::vector<std::string> cancelled;  // calls cancelled during their delay
  std::vector<std::string> released;   // streams dropped before their end

  template <class T>
  T read(std::vector<std::string> Record::*member) {
    std::lock_guard lock(mutex);
    return this->*member;
  }
  void add(std::vector<std::string> Record::*member, const std::string& model) {
    std::lock_guard lock(mutex);
    (this->*member).push_back(model);
  }
};

// Sleeps `delay` on the current executor; false when the wait was cancelled.
inline boost::asio::awaitable<bool> pause(Delay delay) {
  namespace asio = boost::asio;
  if (delay.count() == 0) co_return true;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

class FakeStream : public models::sse::SseEventSource {
 public:
  FakeStream(std::string model, std::vector<std::pair<Delay, models::sse::SseItem>> events,
             std::shared_ptr<Record> record)
      : model_(std::move(model)),
        events_(events.begin(), events.end()),
        record_(std::move(record)) {}
  ~FakeStream() override {
    if (!ended_) record_->add(&Record::released, model_);
  }

  boost::asio::awaitable<std::optional<models::sse::SseItem>> next() override {
    if (events_.empty()) {
      ended_ = true;
      co_return std::nullopt;
    }
    auto [delay, item] = std::move(events_.front());
    events_.pop_front();
    const bool finished = co_await pause(delay);
    if (!finished) co_return std::nullopt;
    co_return std::move(item);
  }

 private:
  std::string model_;
  std::deque<std::pair<Delay, models::sse::SseItem>> events_;
  std::shared_ptr<Record> record_;
  bool ended_ = false;
};

// A scripted caller: answers, failures and delays per model. Unscripted models answer "answer".
class FakeModelCaller : public models::ModelCaller {
 public:
  void script(const std::string& model, Script script) { scripts_[model] = std::move(script); }

  std::vector<std::string> calls() {
    return record_->read<std::vector<std::string>>(&Record::calls);
  }
  std::vector<std::string> cancelled() {
    return record_->read<std::vector<std::string>>(&Record::cancelled);
  }
  std::vector<std::string> released() {
    return record_->read<std::vector<std::string>>(&Record::released);
  }

  boost::asio::awaitable<std::expected<chat::ModelAnswer, models::UpstreamCallError>> call_model(
      std::string model, models::UpstreamBody) override {
    const Script script = script_of(model);
    record_->add(&Record::calls, model);
    const bool finished = co_await wait(model, script);
    if (!finished) {
      co_return std::unexpected(models::UpstreamCallError::model_call_failed("request cancelled"));
    }
    if (script.throws) throw std::runtime_error("scripted failure");
    if (!script.answer) co_return std::unexpected(script.answer.error());
    co_return chat::ModelAnswer::from_text(*script.answer);
  }

  boost::asio::awaitable<std::expected<models::sse::SseEventStream, models::UpstreamCallError>>
  call_model_stream(std::string model, models::UpstreamBody) override {
    const Script script = script_of(model);
    record_->add(&Record::calls, model);
    const bool finished = co_await wait(model, script);
    if (!finished) {
      co_return std::unexpected(models::UpstreamCallError::model_call_failed("request cancelled"));
    }
    if (!script.answer) co_return std::unexpected(script.answer.error());
    co_return models::sse::SseEventStream(
        std::make_unique<FakeStream>(model, script.events, record_));
  }

 private:
  Script script_of(const std::string& model) const {
    const auto found = scripts_.find(model);
    return found == scripts_.end() ? Script{} : found->second;
  }

  boost::asio::awaitable<bool> wait(const std::string& model, const Script& script) {
    if (script.blocks) {
      std::this_thread::sleep_for(script.delay);
      co_return true;
    }
    const bool finished = co_await pause(script.delay);
    if (!finished) record_->add(&Record::cancelled, model);
    co_return finished;
  }

  std::map<std::string, Script> scripts_;  // set up before the calls, read-only during them
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace plovrek::routing::strategies::testing
