/*
 * Plays a chat-completion model on one path of a mock HTTP server. The test thread queues answers
 * and refusals, while a handler on the mock's own thread picks one per request and logs the body;
 * both sides meet in one shared state, guarded by its mutex. A matching refusal wins, then the
 * next queued answer, then the last queued one again, and a 500 when nothing was ever queued. An
 * answer must be pushed before the request that should get it arrives.
 */
#include "tests/support/preference_upstream.hpp"

#include <nlohmann/json.hpp>

namespace plovrek::testing {

PreferenceAnswer PreferenceAnswer::content(
    std::string content, std::optional<std::pair<std::uint32_t, std::uint32_t>> usage) {
  nlohmann::json body = {
      {"id", "pref"},
      {"object", "chat.completion"},
      {"choices", nlohmann::json::array(
                      {{{"index", 0},
                        {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                        {"finish_reason", "stop"}}})}};
  if (usage) {
    body["usage"] = {{"prompt_tokens", usage->first},
                     {"completion_tokens", usage->second},
                     {"total_tokens", usage->first + usage->second}};
  }
  return PreferenceAnswer{std::chrono::milliseconds(0), 200, body.dump()};
}

PreferenceAnswer PreferenceAnswer::empty_choices() {
  return PreferenceAnswer{std::chrono::milliseconds(0), 200,
                          R"({"id":"pref","object":"chat.completion","choices":[]})"};
}

PreferenceAnswer PreferenceAnswer::error(unsigned status, std::string body) {
  return PreferenceAnswer{std::chrono::milliseconds(0), status, std::move(body)};
}

PreferenceAnswer PreferenceAnswer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

PreferenceUpstream::PreferenceUpstream(MockUpstream& upstream, std::string path)
    : url_(upstream.url(path)) {
  // The handler keeps its own reference to the state, so a request that comes after this object is
  // gone still finds it alive.
  upstream.on_request(path, [state = state_](const RecordedRequest& request) {
    PreferenceAnswer answer = PreferenceAnswer::error(500, R"({"error":"no scripted answer"})");
    {
      std::lock_guard lock(state->mutex);
      state->bodies.push_back(request.body);
      bool refused = false;
      for (const auto& [needle, refusal] : state->refusals) {
        if (request.body.find(needle) != std::string::npos) {
          answer = refusal;
          refused = true;
          break;
        }
      }
      if (!refused) {
        if (!state->queue.empty()) {
          // Pushing A and B gives A, B, B and so on, because the popped answer stays in `last`. A
          // refused request skips this step, so it neither uses up A nor changes what repeats.
          state->last = std::move(state->queue.front());
          state->queue.pop_front();
        }
        if (state->last) answer = *state->last;
      }
    }
    MockResponse response = MockResponse::json(answer.body, answer.status);
    response.head_delay = answer.delay;
    return response;
  });
}

void PreferenceUpstream::push(PreferenceAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(answer));
}

void PreferenceUpstream::refuse_when(std::string needle, PreferenceAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->refusals.emplace_back(std::move(needle), std::move(answer));
}

std::vector<std::string> PreferenceUpstream::bodies() const {
  std::lock_guard lock(state_->mutex);
  return state_->bodies;
}

}  // namespace plovrek::testing
