#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "utils/log.hpp"
#include "utils/log_span.hpp"

namespace plovrek::testing {

// Suspends the calling coroutine while another coroutine on the same worker, outside the
// caller's log spans, logs `message` (info, target "plovrek::test"); then resumes the caller. What
// a worker does between two steps of a request: serve another one.
inline boost::asio::awaitable<void> interleave_logging(std::string message) {
  namespace asio = boost::asio;
  auto other = [](std::string text) -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    static const utils::log::Logger log{"plovrek::test"};
    log.info(text);
  };
  auto plain = utils::log::without_spans(co_await asio::this_coro::executor);
  co_await asio::co_spawn(plain, other(std::move(message)), asio::use_awaitable);
}

}  // namespace plovrek::testing
