/*
 * Answers a request from earlier upstream answers, or runs the caller's computation through the
 * store, which shares it between concurrent calls. get_or_compute reads the store first and
 * records a hit or a miss, then passes a miss to get_or_load and returns its result, failures
 * included. The limits that decide what stays are set once, in with_ttl_and_capacity, where the
 * weighing function shuts out answers marked as not storable.
 */
#include "cache/model_cache/response_cache.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "metrics/collectors.hpp"
#include "utils/graceful.hpp"
#include "utils/log.hpp"

namespace plovrek::cache::model_cache {
namespace {

namespace collectors = metrics::collectors;

inline const utils::log::Logger kLog{"plovrek::cache::model_cache"};
constexpr std::string_view kBackend = "model_response";

// The tokens an answer of `bytes` would have cost: ceil(bytes x 0.25) in single precision.
std::uint32_t tokens_saved(std::size_t bytes) {
  // 10 bytes give 2.5 and so 3 tokens. A float holds 24 significant bits, so sizes above 16777216
  // bytes may be rounded before the division.
  const float tokens = std::ceil(static_cast<float>(bytes) * 0.25f);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // As a float, kMax rounds up to 2^32. Any value below that fits the return type, and the rest
  // saturate here, before a cast that would be undefined for them.
  if (!(tokens < static_cast<float>(kMax))) return kMax;
  return static_cast<std::uint32_t>(tokens);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

ModelResponseCache ModelResponseCache::with_ttl_and_capacity(std::chrono::nanoseconds ttl,
                                                             std::uint64_t capacity,
                                                             MonotonicClock clock,
                                                             ResponseCacheByteLimits bytes) {
  // An entry's key is short (the model and a hash), so the answer decides what is stored.
  ByteBounds<chat::ModelAnswer> bounds{
      bytes.budget, bytes.max_answer,
      [](const chat::ModelAnswer& answer) -> std::uint64_t {
        // An answer that may not be stored weighs more than any stored one may.
        return answer.storable() ? answer.bytes() : std::numeric_limits<std::uint64_t>::max();
      }};
  return ModelResponseCache(
      std::make_shared<Store>(ttl, capacity, std::move(bounds), std::move(clock)));
}

std::uint64_t ModelResponseCache::entry_count() const { return store_->entry_count(); }

std::uint64_t ModelResponseCache::stored_bytes() const { return store_->stored_bytes(); }

boost::asio::awaitable<std::expected<chat::ModelAnswer, ModelResponseCache::Failure>>
ModelResponseCache::get_or_compute(const ModelCacheKey& key, const Computation& computation) const {
  // The local handle keeps the store alive while this coroutine is suspended. `computation` is
  // only referenced, so the caller has to keep it alive until the awaitable finishes.
  auto store = store_;
  std::string key_text = key.to_string_key();
  const auto start = std::chrono::steady_clock::now();

  // Callables are named: g++ 12 destroys closures made inside a co_await expression twice.
  const auto lookup = [&]() -> boost::asio::awaitable<std::optional<chat::ModelAnswer>> {
    co_return store->get(key_text);
  };
  // A failed lookup leaves the outer optional empty, an absent key only the inner one. Either way
  // the call carries on as a miss.
  std::optional<std::optional<chat::ModelAnswer>> looked_up =
      co_await utils::graceful::with_cache(lookup);
  if (looked_up && *looked_up) {
    chat::ModelAnswer body = std::move(**looked_up);
    // Testing the level first avoids building the field strings, and the token estimate, on every
    // hit when debug logging is off.
    if (kLog.enabled(utils::log::Level::Debug)) {
      kLog.debug("Cache hit", {{"cache_key", key_text},
                               {"cache", std::string(kBackend)},
                               {"result", "hit"},
                               {"tokens_saved", std::to_string(tokens_saved(body.bytes()))}});
    }
    collectors::increment_cache_operations(kBackend, "get", "hit");
    collectors::observe_cache_operation_duration(kBackend, "get", seconds_since(start));
    collectors::set_cache_entries(kBackend, static_cast<double>(store->entry_count()));
    co_return body;
  }

  if (kLog.enabled(utils::log::Level::Debug)) {
    kLog.debug("Cache miss",
               {{"cache_key", key_text}, {"cache", std::string(kBackend)}, {"result", "miss"}});
  }
  collectors::increment_cache_operations(kBackend, "get", "miss");
  collectors::observe_cache_operation_duration(kBackend, "get", seconds_since(start));

  const auto load = [&computation]() { return computation(); };
  // The lookup's result may be out of date by now, as another call can have started or stored this
  // key since. get_or_load settles that, so `computation` may not run at all.
  auto loaded = co_await store->get_or_load(key_text, load);
  // "hit" means here that the load produced an answer. It is counted once per call, also when a
  // concurrent call did the computing or the answer was too long to store.
  collectors::increment_cache_operations(kBackend, "put", loaded ? "hit" : "error");
  collectors::set_cache_entries(kBackend, static_cast<double>(store->entry_count()));
  co_return loaded;
}

}  // namespace plovrek::cache::model_cache
