#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "models/http_client/http_client.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::models::http_client::test {

namespace asio = boost::asio;

// Which road the exchanges take: curl's multi handle (every exchange sent through curl) on a
// plain io_context run by the test's thread, or the native client of a run time's workers, where
// the coroutines run.
enum class Road { Curl, Worker };

inline std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Curl ? "Curl" : "Worker";
}

// The executors and the client of one road. Coroutines run to their end one at a time (`run`)
// or side by side (`spawn`, then `finish`).
class Harness {
 public:
  static constexpr std::size_t kWorkers = 4;

  explicit Harness(Road road) : road_(road) {
    if (road == Road::Worker) {
      runtime_.emplace(utils::async::RuntimeOptions{1, 1, kWorkers});
      client_.emplace(utils::async::Executors(runtime_->executor(), runtime_->worker_executors()));
    } else {
      client_.emplace(io_.get_executor(), ProxySettings::everywhere());
    }
  }
  ~Harness() { client_.reset(); }

  HttpClient& client() { return *client_; }

  template <class Make>
  auto run(Make make) {
    if (road_ == Road::Worker) {
      return asio::co_spawn(runtime_->worker_executors()[0], make(), asio::use_future).get();
    }
    auto future = asio::co_spawn(io_, make(), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  // Starts coroutine `i` of several: on the io_context, or on worker i % kWorkers.
  // `make` lives in the frame of the coroutine that awaits what it makes.
  template <class Make>
  void spawn(std::size_t i, Make make) {
    auto task = [](Make m) -> asio::awaitable<void> { co_await m(); }(std::move(make));
    if (road_ == Road::Worker) {
      pending_.push_back(asio::co_spawn(runtime_->worker_executors()[i % kWorkers], std::move(task),
                                        asio::use_future));
    } else {
      pending_.push_back(asio::co_spawn(io_, std::move(task), asio::use_future));
    }
  }
  // Waits for every spawned coroutine, running curl's io_context meanwhile.
  void finish() {
    if (road_ == Road::Curl) {
      io_.restart();
      io_.run();
    }
    for (auto& future : pending_) future.get();
    pending_.clear();
  }

 private:
  Road road_;
  asio::io_context io_{1};
  std::optional<utils::async::Runtime> runtime_;
  std::optional<HttpClient> client_;
  std::vector<std::future<void>> pending_;
};

}  // namespace plovrek::models::http_client::test
