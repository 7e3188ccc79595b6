/*
 * Puts a response cache in front of another model caller. call_model() reduces the body to key
 * parts, logs them, combines them with the model name into a key, and gives the cache a coroutine
 * that runs the inner call if an answer has to be computed. Failures are wrapped for the trip
 * through the cache and unwrapped before they are returned.
 */
#include "models/client/cached_model_caller.hpp"

#include <cassert>
#include <utility>

#include "cache/model_cache/key_parts.hpp"
#include "models/client/log.hpp"
#include "utils/log.hpp"
#include "utils/number_format.hpp"
#include "utils/siphash.hpp"

namespace plovrek::models::client {
namespace {

using models::UpstreamCallError;

// Logs the payload's length and hash rather than its text. The early return spares the hashing
// when debug logging is off.
void log_payload(const std::string& model, const cache::model_cache::RequestKeyParts& parts) {
  if (!kLog.enabled(utils::log::Level::Debug)) return;
  auto hasher = utils::SipHasher::sip13();
  hasher.write_u64_le(parts.payload.size()).write(parts.payload);
  utils::log::Fields fields{{"cache", "model_response"},
                            {"model_name", model},
                            {"payload_len", std::to_string(parts.payload.size())},
                            {"payload_hash", std::to_string(hasher.finish())}};
  if (parts.temperature) {
    fields.emplace_back("temperature", utils::number_format::plain(*parts.temperature));
  }
  if (parts.max_tokens) fields.emplace_back("max_tokens", std::to_string(*parts.max_tokens));
  kLog.debug("Normalized request payload for cache", std::move(fields));
}

// The written-object form is tested first because calling value() on it would parse the whole
// text.
cache::model_cache::RequestKeyParts key_parts(const UpstreamBody& body) {
  if (body.members() != nullptr) {
    // A written object: the few members the key reads are parsed from their text alone.
    nlohmann::json members = nlohmann::json::object();
    for (std::string_view key : cache::model_cache::kKeyMembers) {
      // A missing member is left out rather than stored as null, so the derivation can tell the
      // two apart.
      if (auto member = body.member(key)) members.emplace(key, std::move(*member));
    }
    // The lambda postpones the full parse until the derivation asks for the whole value.
    return cache::model_cache::derive_key_parts_of_written(
        members, *body.written(), [&]() -> const nlohmann::json& { return *body.value(); });
  }
  if (const auto* value = body.value())
    return cache::model_cache::derive_key_parts_of_value(*value, body.written());
  // A body with neither value nor bytes is keyed as an empty payload.
  const std::string* bytes = body.bytes();
  return cache::model_cache::derive_key_parts_of_non_json(bytes ? *bytes : std::string_view(),
                                                          body.too_large());
}

}  // namespace

CachedModelCaller::CachedModelCaller(std::shared_ptr<models::ModelCaller> inner,
                                     cache::model_cache::ModelResponseCache cache)
    : cache_(std::move(cache)), inner_(std::move(inner)) {}

boost::asio::awaitable<std::expected<chat::ModelAnswer, UpstreamCallError>>
CachedModelCaller::call_model(std::string model, UpstreamBody body) {
  // The order matters: the parts are read before the body moves into the computation, and logged
  // before to_key() consumes them.
  auto parts = key_parts(body);
  log_payload(model, parts);
  const auto key = std::move(parts).to_key(model);

  // The computation captures its own share of the inner caller instead of this object, so it keeps
  // that caller alive by itself.
  auto inner = inner_;
  // A named computation: g++ 12 destroys some temporaries of a co_await expression twice.
  cache::model_cache::ModelResponseCache::Computation computation =
      [inner, model, body = std::move(body)]() mutable
      -> boost::asio::awaitable<
          std::expected<chat::ModelAnswer, cache::model_cache::ModelResponseCache::Failure>> {
    // The captured model and body are moved out here, so one computation object can make this call
    // only once.
    auto answer = co_await inner->call_model(std::move(model), std::move(body));
    if (answer) co_return std::move(*answer);
    // The error is stored under its own type, which is what as<UpstreamCallError>() below relies
    // on to get it back.
    co_return std::unexpected(
        cache::model_cache::ModelResponseCache::Failure::of(std::move(answer.error())));
  };
  auto loaded = co_await cache_.get_or_compute(key, computation);
  if (loaded) co_return std::move(*loaded);
  // Every computation of this caller fails with its inner caller's error, and every caller that
  // waited for it gets that error whole: its variant and what the client may be told.
  auto* error = loaded.error().as<UpstreamCallError>();
  assert(error != nullptr);
  co_return std::unexpected(std::move(*error));
}

// No key is built and nothing is stored; the inner caller's awaitable is returned directly,
// without a coroutine in between.
boost::asio::awaitable<std::expected<sse::SseEventStream, UpstreamCallError>>
CachedModelCaller::call_model_stream(std::string model, UpstreamBody body) {
  return inner_->call_model_stream(std::move(model), std::move(body));
}

}  // namespace plovrek::models::client
