#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace plovrek::testing {

struct ThreadHop {
  std::thread::id before;
  std::thread::id after;
};

// Suspends the calling coroutine and resumes it on another thread of its executor, which must be
// run by at least two threads: the thread it ran on is kept busy until the coroutine has resumed
// elsewhere. A strand is fine when the executor under it is not one.
inline boost::asio::awaitable<ThreadHop> resume_on_another_thread() {
  namespace asio = boost::asio;
  ThreadHop hop{std::this_thread::get_id(), {}};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The blocker runs beside the coroutine's strand, never inside it.
  while (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    executor = strand->get_inner_executor();
  }
  auto resumed = std::make_shared<std::promise<void>>();
  std::shared_future<void> resumed_future = resumed->get_future().share();
  auto initiation = [executor, here = hop.before, resumed_future](auto handler) {
    // Lands on the original thread (re-posting itself until it does), hands the resumption to
    // the executor and blocks that thread until another one has resumed the coroutine.
    struct Blocker {
      asio::any_io_executor executor;
      std::thread::id here;
      std::shared_future<void> resumed;
      std::shared_ptr<decltype(handler)> pending;
      void operator()() const {
        if (std::this_thread::get_id() != here) {
          std::this_thread::yield();
          asio::post(executor, *this);
          return;
        }
        auto target = asio::get_associated_executor(*pending);
        asio::post(target, std::move(*pending));
        resumed.wait();
      }
    };
    asio::post(executor, Blocker{executor, here, resumed_future,
                                 std::make_shared<decltype(handler)>(std::move(handler))});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation,
                                                                       asio::use_awaitable);
  hop.after = std::this_thread::get_id();
  resumed->set_value();
  co_return hop;
}

}  // namespace plovrek::testing
