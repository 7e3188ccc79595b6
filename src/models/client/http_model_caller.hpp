#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "models/caller/model_caller.hpp"
#include "models/caller/upstream_call_error.hpp"
#include "models/client/non_streaming_memo.hpp"
#include "models/http_client/http_client.hpp"
#include "models/registry/registry.hpp"
#include "models/sse/event_stream.hpp"
#include "utils/async/executors.hpp"

namespace plovrek::models::client {

// The innermost caller: one HTTP POST to the model's first endpoint per call.
class HttpModelCaller : public models::ModelCaller {
 public:
  // `memo_clock` reads the monotonic clock for the non-streaming memo (the steady clock unless
  // given).
  HttpModelCaller(std::shared_ptr<const ModelRegistry> registry, utils::async::Executors executors,
                  NonStreamingMemo::Clock memo_clock = {});

  // The body is written with the model set and the provider block replaced when it is JSON, and
  // sent as is otherwise; the endpoint's time-out bounds sending and the answer's head only. A
  // success answer is parsed once here: a JSON error under a success status is a failure.
  boost::asio::awaitable<std::expected<chat::ModelAnswer, models::UpstreamCallError>> call_model(
      std::string model, UpstreamBody body) override;

  // Asks the endpoint for an event stream and returns it once the answer has begun as one. A
  // provider that rejects `stream_options` is asked once more without it; a model that answered
  // a stream request with a whole completion is refused for 600 seconds without a request.
  boost::asio::awaitable<std::expected<sse::SseEventStream, models::UpstreamCallError>>
  call_model_stream(std::string model, UpstreamBody body) override;

 private:
  std::shared_ptr<const ModelRegistry> registry_;
  std::shared_ptr<http_client::HttpClient> client_;
  std::shared_ptr<NonStreamingMemo> memo_;
};

}  // namespace plovrek::models::client
