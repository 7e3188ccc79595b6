#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "chat/model_answer.hpp"
#include "models/caller/upstream_body.hpp"
#include "models/caller/upstream_call_error.hpp"
#include "models/sse/event_stream.hpp"

namespace plovrek::models {

// Every upstream call goes through this interface. Implementations are shared between tasks and
// threads; a body is normally a chat-completions JSON value, shared by the attempts of a request.
class ModelCaller {
 public:
  virtual ~ModelCaller() = default;

  // The whole upstream answer, parsed once where it was read.
  virtual boost::asio::awaitable<std::expected<chat::ModelAnswer, UpstreamCallError>> call_model(
      std::string model, UpstreamBody body) = 0;

  // A stream of server-sent events, once the upstream answer has begun.
  virtual boost::asio::awaitable<std::expected<models::sse::SseEventStream, UpstreamCallError>>
  call_model_stream(std::string model, UpstreamBody body) = 0;
};

}  // namespace plovrek::models
