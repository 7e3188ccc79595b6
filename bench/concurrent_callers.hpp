#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <latch>

#include "signals/nn/threads.hpp"

namespace plovrek::bench {

// Texts per second of `callers` pool threads at once, each making `texts_per_caller` calls
// `one_text(caller, index)` one at a time, each caller a running inference job as the server's
// gate counts one. `failed` is set when a call returned false.
template <class OneText>
double callers_rate(boost::asio::thread_pool& pool, std::size_t callers,
                    std::size_t texts_per_caller, const OneText& one_text, bool& failed) {
  std::latch done(static_cast<std::ptrdiff_t>(callers));
  std::atomic<bool> error{false};
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t c = 0; c < callers; ++c) {
    boost::asio::post(pool, [&, c] {
      // The first caller leads, as the first of the server's concurrent jobs would.
      const plovrek::signals::nn::JobScope running(c == 0);
      for (std::size_t t = 0; t < texts_per_caller; ++t) {
        if (!one_text(c, t)) error = true;
      }
      done.count_down();
    });
  }
  done.wait();
  failed = error;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(callers * texts_per_caller) / elapsed.count();
}

// `callers` callers at once on `pool` (the reported time is theirs), then one: `speedup` is the
// texts per second of the many over those of the one. `failure` names a failed call.
template <class OneText>
void run_concurrent_callers(benchmark::State& state, boost::asio::thread_pool& pool,
                            std::size_t callers, std::size_t texts_per_caller, const char* failure,
                            const OneText& one_text) {
  double one = 0, many = 0;
  for (auto _ : state) {
    bool failed = false;
    const double rate = callers_rate(pool, callers, texts_per_caller, one_text, failed);
    const double single = callers_rate(pool, 1, texts_per_caller, one_text, failed);
    if (failed) {
      state.SkipWithError(failure);
      break;
    }
    state.SetIterationTime(static_cast<double>(callers * texts_per_caller) / rate);
    many += rate;
    one += single;
  }
  state.counters["speedup"] = one > 0 ? many / one : 0;
  state.counters["texts_per_second"] = many / static_cast<double>(state.iterations());
  state.counters["team"] = plovrek::signals::nn::team_size_for(callers);
}

}  // namespace plovrek::bench
