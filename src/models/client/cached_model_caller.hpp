#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "cache/model_cache/response_cache.hpp"
#include "models/caller/model_caller.hpp"
#include "models/caller/upstream_call_error.hpp"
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

  // A failed call returns the error of the upstream call it ran or waited for, whole: a waiter
  // answers its client as the caller that made the call does.
  boost::asio::awaitable<std::expected<chat::ModelAnswer, models::UpstreamCallError>> call_model(
      std::string model, UpstreamBody body) override;

  boost::asio::awaitable<std::expected<sse::SseEventStream, models::UpstreamCallError>>
  call_model_stream(std::string model, UpstreamBody body) override;

  const cache::model_cache::ModelResponseCache& cache() const { return cache_; }

 private:
  cache::model_cache::ModelResponseCache cache_;
  std::shared_ptr<models::ModelCaller> inner_;
};

}  // namespace plovrek::models::client
