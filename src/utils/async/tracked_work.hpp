#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <utility>

namespace plovrek::utils::async::detail {

// Keeps an executor's io_context running while another thread holds a handler bound to it.
// Unlike executor_work_guard, releasing it drops the executor's own state (a wrapper's, say)
// before the counted work, so the context cannot stop and free that state under this thread.
class TrackedWork {
 public:
  TrackedWork() = default;
  explicit TrackedWork(const boost::asio::any_io_executor& executor)
      : executor_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)) {
  }

  // Call only after every other reference to the executor held by this thread is gone.
  void reset() { [[maybe_unused]] auto released = std::move(executor_); }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace plovrek::utils::async::detail
