#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/async/join_error.hpp"
#include "utils/async/tracked_work.hpp"

namespace plovrek::utils::async {

// Runs `work` on `pool` and resumes the caller on its own executor with the work's value, or a
// JoinError when the work threw. The job runs to its end once posted.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, JoinError>> run_blocking(boost::asio::thread_pool& pool,
                                                                 F work) {
  namespace asio = boost::asio;
  using Outcome = std::expected<R, JoinError>;
  auto outcome = std::make_shared<std::optional<Outcome>>();
  // The initiation is a named object: g++ 12 destroys some temporaries of a co_await expression
  // twice.
  auto initiation = [&pool, outcome, work = std::move(work)](auto handler) mutable {
    detail::TrackedWork keep_alive(asio::get_associated_executor(handler));
    asio::post(pool, [outcome, work = std::move(work), handler = std::move(handler),
                      keep_alive = std::move(keep_alive)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          outcome->emplace();
        } else {
          outcome->emplace(work());
        }
      } catch (...) {
        outcome->emplace(std::unexpected(JoinError::from_exception(std::current_exception())));
      }
      // The work's captures (a permit, for example) are released here, on the pool thread.
      { [[maybe_unused]] auto done = std::move(work); }
      detail::post_with_work(std::move(keep_alive), std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                       asio::use_awaitable);
  co_return std::move(**outcome);
}

}  // namespace plovrek::utils::async
