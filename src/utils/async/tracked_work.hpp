#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <tuple>
#include <utility>

namespace plovrek::utils::async::detail {

// Keeps an executor's io_context running while another thread holds a handler bound to it. It is
// released where it is destroyed: on the context's own thread, by posting it with the completion
// (post_with_work).
class TrackedWork {
 public:
  TrackedWork() = default;
  explicit TrackedWork(const boost::asio::any_io_executor& executor)
      : executor_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)) {
  }

 private:
  boost::asio::any_io_executor executor_;
};

// A completion to post to the waiter's executor from another thread, with the waiter's work: the
// work is released on the waiter's thread once the completion has run (or been dropped), never on
// the posting thread, where the waiter's context could run out of work, stop and be destroyed
// while that thread is still inside its scheduler. The handler goes before the work.
template <class Handler, class... Args>
struct CompletionWithWork {
  TrackedWork work;
  Handler handler;
  std::tuple<Args...> args;

  void operator()() {
    std::apply([this](auto&&... values) { std::move(handler)(std::move(values)...); },
               std::move(args));
  }
};

// Posts `handler(args...)` to the handler's own executor, carrying `work` with it.
template <class Handler, class... Args>
void post_with_work(TrackedWork work, Handler handler, Args... args) {
  auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::post(executor, CompletionWithWork<Handler, Args...>{
                                  std::move(work), std::move(handler), {std::move(args)...}});
}

}  // namespace plovrek::utils::async::detail
