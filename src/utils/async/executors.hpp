#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <concepts>
#include <utility>
#include <vector>

namespace plovrek::utils::async {

// What start-up binds long-lived I/O components to: the run time's main executor and, when it
// has them, its workers, so that a component can keep per-worker state (an upstream client's
// connections) that its worker reaches without a hand-off.
struct Executors {
  template <class Executor>
    requires std::convertible_to<Executor, boost::asio::any_io_executor>
  Executors(Executor executor)  // NOLINT(google-explicit-constructor): any executor is one
      : main(std::move(executor)) {}
  Executors(boost::asio::any_io_executor executor,
            std::vector<boost::asio::any_io_executor> worker_executors)
      : main(std::move(executor)), workers(std::move(worker_executors)) {}

  boost::asio::any_io_executor main;
  // Empty when the run time has no workers.
  std::vector<boost::asio::any_io_executor> workers;
};

}  // namespace plovrek::utils::async
