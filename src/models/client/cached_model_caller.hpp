#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "cache/model_cache/response_cache.hpp"
#include "models/caller/execution_error.hpp"
#include "models/caller/model_caller.hpp"
#include "models/sse/event_stream.hpp"

namespace plovrek::models::client {

// The outermost link of the caller chain: answers a buffered call from the model-response cache
// when the same normalised request was answered for the same model, temperature and output
// limit, and lets concurrent identical calls share one upstream call. Streams pass straight
// through.
class CachedModelCaller : public models::ModelCaller {
 public:
  CachedModelCaller(std::shared_ptr<models::ModelCaller> inner,
                    cache::model_cache::ModelResponseCache cache);

  // A call that ran the upstream call itself returns that call's error; one that waited for
  // another call's failure gets it rebuilt from its text: ContextLengthExceeded when the text is
  // a context-length error, else ModelCallFailed with the whole text.
  boost::asio::awaitable<std::expected<chat::ModelAnswer, models::StrategyExecutionError>>
  call_model(std::string model, UpstreamBody body) override;

  boost::asio::awaitable<std::expected<sse::SseEventStream, models::StrategyExecutionError>>
  call_model_stream(std::string model, UpstreamBody body) override;

  const cache::model_cache::ModelResponseCache& cache() const { return cache_; }

 private:
  cache::model_cache::ModelResponseCache cache_;
  std::shared_ptr<models::ModelCaller> inner_;
};

}  // namespace plovrek::models::client
