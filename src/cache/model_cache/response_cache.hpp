#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cache/model_cache_key.hpp"
#include "cache/ttl_cache.hpp"
#include "chat/model_answer.hpp"

namespace plovrek::cache::model_cache {

// The bytes the response cache holds at most, keys included.
inline constexpr std::uint64_t kResponseCacheByteBudget = 256u * 1024u * 1024u;
// Answers longer than this are handed to their callers but never stored.
inline constexpr std::uint64_t kMaxCachedAnswerBytes = 1024u * 1024u;

struct ResponseCacheByteLimits {
  std::uint64_t budget = kResponseCacheByteBudget;
  std::uint64_t max_answer = kMaxCachedAnswerBytes;
};

// Successful buffered upstream answers by request key, as parsed values weighing the bytes they
// arrived as, bounded by a time to live from insertion, an entry count and a byte budget; the
// oldest insertions go first. One instance is shared by
// every call; copies share it too. Concurrent calls
// for one key share one computation. Updates the cache metrics under the backend
// "model_response".
class ModelResponseCache {
 public:
  // Why a computation failed: the caller's own error value. The cache never stores it and hands
  // it unchanged to every caller that waited for that computation. Built only by `of`: with a
  // one-argument constructor from std::any, std::expected<T, Failure> would ask, while checking
  // its own constructors, whether an any can be built from an expected, a constraint that
  // depends on itself (clang rejects it).
  class Failure {
   public:
    template <typename Error>
    static Failure of(Error error) {
      return Failure(std::in_place, std::any(std::move(error)));
    }
    // The caller's error value, or null when it is not of that type.
    template <typename Error>
    Error* as() {
      return std::any_cast<Error>(&value_);
    }

   private:
    Failure(std::in_place_t, std::any value) : value_(std::move(value)) {}
    std::any value_;
  };
  // The upstream call: the answer, or its failure.
  using Computation =
      std::function<boost::asio::awaitable<std::expected<chat::ModelAnswer, Failure>>()>;

  static ModelResponseCache with_ttl_and_capacity(std::chrono::nanoseconds ttl,
                                                  std::uint64_t capacity,
                                                  MonotonicClock clock = steady_now,
                                                  ResponseCacheByteLimits bytes = {});

  // The cached answer, or that of a computation: this call's own, or that of a concurrent call
  // for the same key. A failure is that computation's own.
  boost::asio::awaitable<std::expected<chat::ModelAnswer, Failure>> get_or_compute(
      const ModelCacheKey& key, const Computation& computation) const;

  std::uint64_t entry_count() const;
  // The bytes of the stored answers and their keys.
  std::uint64_t stored_bytes() const;

 private:
  using Store = TtlCache<chat::ModelAnswer, Failure>;
  explicit ModelResponseCache(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> store_;
};

}  // namespace plovrek::cache::model_cache
