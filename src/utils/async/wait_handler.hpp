#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "utils/async/tracked_work.hpp"

namespace plovrek::utils::async::detail {

// A suspended operation of one of the primitives here, resumed once with success or
// operation_aborted, always on its own executor and never inline on the thread that wakes it.
class WaitHandler {
 public:
  WaitHandler() = default;
  template <class Handler>
  requires(!std::is_same_v<std::decay_t<Handler>, WaitHandler>) explicit WaitHandler(
      Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  void resume(boost::system::error_code ec = {}) {
    if (auto impl = std::move(impl_)) impl->resume(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : work(boost::asio::get_associated_executor(h)), handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override {
      post_with_work(std::move(work), std::move(handler), ec);
    }
    // Keeps the waiter's io_context running while it waits for a wake-up from another thread;
    // declared first so that an abandoned handler is destroyed before the work is released.
    TrackedWork work;
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

inline void resume_later(WaitHandler handler, boost::system::error_code ec = {}) {
  handler.resume(ec);
}

}  // namespace plovrek::utils::async::detail
