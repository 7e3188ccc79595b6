#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "models/caller/execution_error.hpp"
#include "models/sse/event_stream.hpp"

namespace plovrek::models {

// Every upstream call goes through this interface. Implementations are shared between tasks and
// threads; bodies are byte strings (normally a chat-completions JSON object).
class ModelCaller {
 public:
  virtual ~ModelCaller() = default;

  // The whole upstream answer body.
  virtual boost::asio::awaitable<std::expected<std::string, StrategyExecutionError>> call_model(
      std::string model, std::string body) = 0;

  // A stream of server-sent events, once the upstream answer has begun.
  virtual boost::asio::awaitable<std::expected<models::sse::SseEventStream, StrategyExecutionError>>
  call_model_stream(std::string model, std::string body) = 0;
};

}  // namespace plovrek::models
