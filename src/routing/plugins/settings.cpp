/*
 * Holds three process-wide settings, each in a holder that accepts one value and ignores later
 * ones. Setters go through std::call_once, while getters check an atomic flag and return a copy,
 * or nothing before the value is set.
 */
#include "routing/plugins/settings.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {

const utils::log::Logger kLog{"plovrek::routing::plugins::factory"};

// A value set at most once; `get` after a completed `set` needs no lock.
template <class T>
class OnceSetting {
 public:
  // True when this call stored its value.
  bool set(T value) {
    bool stored = false;
    // Only the call that runs the lambda sees `stored` become true. After set(100), a set(200)
    // returns false and the value stays 100.
    std::call_once(once_, [&] {
      value_ = std::move(value);
      // The flag is raised after the value is written. This release pairs with the acquire in
      // get(), so a reader that sees true also sees the complete value.
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  std::optional<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_{};
};

OnceSetting<std::shared_ptr<utils::async::Semaphore>> g_semaphore;
OnceSetting<std::shared_ptr<signals::embedding::ModelState>> g_model_state;
OnceSetting<std::size_t> g_max_entries;

}  // namespace

void set_plugin_inference_semaphore(std::shared_ptr<utils::async::Semaphore> semaphore) {
  g_semaphore.set(std::move(semaphore));
}

std::shared_ptr<utils::async::Semaphore> plugin_inference_semaphore() {
  // Never set and set to null look the same to the caller: both give a null pointer.
  return g_semaphore.get().value_or(nullptr);
}

void set_semantic_cache_model_state(std::shared_ptr<signals::embedding::ModelState> state) {
  g_model_state.set(std::move(state));
}

std::shared_ptr<signals::embedding::ModelState> semantic_cache_model_state() {
  return g_model_state.get().value_or(nullptr);
}

void set_semantic_cache_max_entries(std::size_t max_entries) {
  if (!g_max_entries.set(max_entries)) {
    kLog.warn(fmt::format("Semantic cache max entries already initialized; ignoring new value {}",
                          max_entries));
  }
}

std::optional<std::size_t> semantic_cache_max_entries() { return g_max_entries.get(); }

}  // namespace plovrek::routing::plugins
