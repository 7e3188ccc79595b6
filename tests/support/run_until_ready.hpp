#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>

namespace plovrek::testing {

// Runs `io` on the calling thread until `future` holds its value. Running it out of work would
// wait on: the upstream client's idle kept-alive connections keep timers on it.
template <class T>
T run_until_ready(boost::asio::io_context& io, std::future<T> future) {
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) break;  // out of work: the value never comes
  }
  return future.get();
}

}  // namespace plovrek::testing
