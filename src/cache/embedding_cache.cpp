/*
 * Serves embeddings from a shared store, computes the missing ones and records the outcomes in the
 * cache metrics. get_or_compute looks the key up, then loads it through the store, and runs the
 * computation directly if that cache operation fails. The compute function waits in a
 * mutex-guarded slot that the loading path and the fallback both empty through take(), so one call
 * cannot run it twice.
 */
#include "cache/embedding_cache.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "metrics/collectors.hpp"
#include "utils/async/mutex.hpp"
#include "utils/graceful.hpp"

namespace plovrek::cache {
namespace {

namespace asio = boost::asio;
namespace collectors = metrics::collectors;

constexpr std::string_view kBackend = "embedding";

using Slot = utils::async::Mutex<EmbeddingCache::Computation>;

// Takes the compute function out of the slot; empty when another path took it first.
asio::awaitable<EmbeddingCache::Computation> take(const std::shared_ptr<Slot>& slot) {
  // The lock covers only the exchange, not the computation. The null left behind makes a later
  // take() return a function that tests false.
  auto guard = co_await slot->lock();
  co_return std::exchange(*guard, nullptr);
}

}  // namespace

EmbeddingCache::EmbeddingCache(std::uint64_t capacity)
    : store_(std::make_shared<Store>(std::chrono::nanoseconds::max(), capacity)) {}

asio::awaitable<std::expected<EmbeddingCache::Embedding, std::string>>
EmbeddingCache::get_or_compute(const EmbeddingCacheKey& key, Computation compute) const {
  // This handle keeps the store alive across the suspensions below, even if the cache object goes
  // away meanwhile.
  auto store = store_;
  std::string key_text = key.to_string_key();
  auto slot = std::make_shared<Slot>(std::move(compute));
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto entries = [&store] {
    collectors::set_cache_entries(kBackend, static_cast<double>(store->entry_count()));
  };

  auto lookup = [&]() -> asio::awaitable<std::optional<Embedding>> {
    co_return store->get(key_text);
  };
  // The outer optional is empty when the cache operation failed, the inner one when the key is not
  // stored. Both cases go on as a miss.
  std::optional<std::optional<Embedding>> found = co_await utils::graceful::with_cache(lookup);
  if (found && *found) {
    collectors::increment_cache_operations(kBackend, "get", "hit");
    collectors::observe_cache_operation_duration(kBackend, "get", elapsed());
    entries();
    co_return std::move(**found);
  }
  collectors::increment_cache_operations(kBackend, "get", "miss");
  collectors::observe_cache_operation_duration(kBackend, "get", elapsed());

  auto initialiser = [&slot]() -> asio::awaitable<std::expected<Embedding, std::string>> {
    auto run = co_await take(slot);
    // Calling an empty std::function would throw, so an emptied slot becomes an ordinary error.
    if (!run) co_return std::unexpected(std::string("cache compute closure unavailable"));
    co_return co_await run();
  };
  auto get_with = [&]() -> asio::awaitable<std::expected<Embedding, std::string>> {
    co_return co_await store->get_or_load(key_text, initialiser);
  };
  auto loaded = co_await utils::graceful::with_cache(get_with);
  // A failed computation also lands here, as an error inside a completed cache operation, and is
  // returned without a second try. The "hit" is counted for each caller that receives a value, not
  // only for the one that computed it.
  if (loaded) {
    collectors::increment_cache_operations(kBackend, "put", *loaded ? "hit" : "error");
    entries();
    co_return std::move(*loaded);
  }

  // The cache failed: compute directly, storing nothing.
  entries();
  // If the initialiser had already taken the function before the cache failed, the slot is empty
  // and the call ends in an error.
  auto run = co_await take(slot);
  if (!run) co_return std::unexpected(std::string("cache failed and compute closure unavailable"));
  co_return co_await run();
}

asio::awaitable<void> EmbeddingCache::insert(const EmbeddingCacheKey& key, Embedding value) const {
  auto store = store_;
  std::string key_text = key.to_string_key();
  auto put = [&]() -> asio::awaitable<bool> {
    store->insert(key_text, std::move(value));
    co_return true;
  };
  auto done = co_await utils::graceful::with_cache(put);
  // A failed put goes uncounted, while the entry gauge is refreshed either way.
  if (done) collectors::increment_cache_operations(kBackend, "put", "hit");
  collectors::set_cache_entries(kBackend, static_cast<double>(store->entry_count()));
}

}  // namespace plovrek::cache
