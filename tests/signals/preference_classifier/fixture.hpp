/*
 * Builds the fakes and fixed inputs that let preference classification run in a test without a
 * real model. A test queues results on a ScriptedCaller, passes it to classifier_with, which joins
 * it to a two-model registry and a small route list, and drives the returned coroutine with run on
 * a private io_context. The caller records each request body in call order, so the test can
 * afterwards check what was sent and how often. Script and bodies share one mutex, and a result
 * must be queued before the call that is to receive it.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/caller/model_caller.hpp"
#include "models/registry/registry.hpp"
#include "signals/preference_classifier/classifier.hpp"

namespace plovrek::signals::preference_classifier::testing {

namespace asio = boost::asio;
using models::UpstreamCallError;
using CallResult = std::expected<std::string, models::UpstreamCallError>;

// A chat completion whose first choice says `content`.
inline std::string completion(const std::string& content, const std::string& usage = "") {
  nlohmann::json body = {
      {"choices", nlohmann::json::array({{{"message", {{"content", content}}}}})}};
  std::string text = body.dump();
  // The dumped object ends in a closing brace, so inserting at size() - 1 puts the usage member
  // just inside it. The text goes in raw, which means it must be valid JSON itself for the whole
  // completion to parse.
  if (!usage.empty()) text.insert(text.size() - 1, ",\"usage\":" + usage);
  return text;
}

// The status appears only inside the message text, and the words after it stay the same for any
// status. The provider's body is appended unescaped, so code that searches the message sees it
// exactly as given.
inline models::UpstreamCallError provider_error(const std::string& body, unsigned status = 400) {
  return models::UpstreamCallError::model_call_failed(
      fmt::format("model endpoint 'http://127.0.0.1:1/judge' returned status {} Bad Request: {}",
                  status, body));
}

// Answers calls from a script (the last step repeats), each after an optional wait, and keeps
// every body it was sent.
class ScriptedCaller : public models::ModelCaller {
 public:
  struct Step {
    CallResult result;
    std::chrono::milliseconds delay{0};
  };

  void push(CallResult result, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{std::move(result), delay});
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  asio::awaitable<std::expected<chat::ModelAnswer, models::UpstreamCallError>> call_model(
      std::string, models::UpstreamBody body) override {
    // This value survives when the script is empty, so an unexpected call fails at once with a
    // recognisable message.
    Step step{std::unexpected(models::UpstreamCallError::model_call_failed("no script")), {}};
    {
      // The block ends the lock before the co_await below. Held across that suspension, it would
      // block push and bodies for the whole delay.
      std::lock_guard lock(mutex_);
      bodies_.push_back(body.to_text());
      if (!script_.empty()) {
        // The step is copied because the last one stays queued: with A and B pushed, successive
        // calls receive A, B, B and so on.
        step = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
    }
    // The body is already recorded here, so a call cancelled during its delay still shows up in
    // bodies().
    if (step.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!step.result) co_return std::unexpected(std::move(step.result.error()));
    co_return chat::ModelAnswer::from_text(std::move(*step.result));
  }

  asio::awaitable<std::expected<models::sse::SseEventStream, models::UpstreamCallError>>
  call_model_stream(std::string, models::UpstreamBody) override {
    std::expected<models::sse::SseEventStream, models::UpstreamCallError> result =
        std::unexpected(models::UpstreamCallError::streaming_unsupported("not scripted"));
    co_return result;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<std::string> bodies_;
};

inline config::schema::ModelDefinition model_definition(std::string name, std::string url,
                                                        std::vector<std::uint64_t> timeouts = {}) {
  config::schema::ModelDefinition model;
  model.name = std::move(name);
  // An empty list still yields one endpoint, with no time-out. Otherwise each time-out adds its
  // own endpoint on the same URL, so {100, 200} gives two.
  if (timeouts.empty()) {
    model.endpoints.push_back({url, std::nullopt, std::nullopt, std::nullopt});
  }
  for (auto timeout : timeouts)
    model.endpoints.push_back({url, std::nullopt, timeout, std::nullopt});
  return model;
}

// A registry with the preference model "judge" (the given endpoint time-outs) and one more model.
inline std::shared_ptr<const models::ModelRegistry> registry(
    std::vector<std::uint64_t> judge_timeouts = {},
    std::string judge_url = "http://127.0.0.1:1/judge",
    std::optional<std::uint64_t> request_timeout_ms = std::nullopt) {
  config::schema::Config config;
  config.defaults.request_timeout_ms = request_timeout_ms;
  config.models.push_back(model_definition("judge", judge_url, std::move(judge_timeouts)));
  config.models.push_back(model_definition("worker", "http://127.0.0.1:1/worker"));
  auto built = models::ModelRegistry::from_config(config, std::nullopt);
  if (!built) std::abort();
  return std::make_shared<const models::ModelRegistry>(std::move(*built));
}

// Two names share the prefix "code", which makes a bare "code" ambiguous, and "docs" has no
// description, which covers the missing case.
inline Routes code_routes() {
  return {{"code_generation", "Generating new code snippets, writing functions, creating classes"},
          {"code_review", "Reviewing code for bugs and style"},
          {"docs", std::nullopt}};
}

inline PreferenceClassifier classifier_with(std::shared_ptr<ScriptedCaller> caller,
                                            Routes routes = code_routes(), bool scored = false,
                                            bool structured = false) {
  auto classifier = PreferenceClassifier::new_with_model_caller(registry(), "judge",
                                                                std::move(routes), caller, false)
                        .with_margin_confidence(scored);
  classifier.structured_outputs = structured;
  return classifier;
}

// Runs one awaitable to completion on a fresh context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // run() has to come before get(): nothing else drives this context, so waiting on the future
  // first would block forever. An exception thrown by the task is rethrown by get().
  io.run();
  return future.get();
}

}  // namespace plovrek::signals::preference_classifier::testing
