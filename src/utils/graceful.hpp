#pragma once

// Runs optional conveniences of a request (a cache operation, building a log span) so that an
// exception inside them never fails the request: it is caught, logged as one warning with a
// fixed reason (never the exception's text), and the caller gets an empty result.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace plovrek::utils::graceful {

// "panic payload captured" for a std::exception of any type, a std::string or a C string;
// "panic payload type unknown" otherwise. The payload's content is never read.
std::string_view describe_panic(const std::exception_ptr& payload);

// Logs the warning of a failed wrapped operation (target plovrek::utils::graceful).
void warn_failed(std::string_view message, const std::exception_ptr& payload);

inline constexpr std::string_view kCacheFailed =
    "Cache operation failed, falling back to direct operation";
inline constexpr std::string_view kTracingFailed =
    "Tracing operation failed, continuing without tracing";

// Awaits `inner`; an exception thrown while it runs becomes the second alternative.
template <class T>
boost::asio::awaitable<std::variant<T, std::exception_ptr>> catch_unwind(
    boost::asio::awaitable<T> inner) {
  std::exception_ptr caught;
  try {
    co_return std::variant<T, std::exception_ptr>(std::in_place_index<0>,
                                                  co_await std::move(inner));
  } catch (...) {
    caught = std::current_exception();
  }
  co_return std::variant<T, std::exception_ptr>(std::in_place_index<1>, caught);
}

// `op()` yields the cache operation as an awaitable; its value, or nothing after an exception.
template <class Op>
auto with_cache(Op op)
    -> boost::asio::awaitable<std::optional<typename std::invoke_result_t<Op>::value_type>> {
  using T = typename std::invoke_result_t<Op>::value_type;
  std::exception_ptr caught;
  try {
    auto outcome = co_await catch_unwind<T>(op());
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    caught = std::get<1>(outcome);
  } catch (...) {  // `op()` itself threw before yielding the operation
    caught = std::current_exception();
  }
  warn_failed(kCacheFailed, caught);
  co_return std::nullopt;
}

// The value of `f()`, or nothing after an exception.
template <class F>
auto with_tracing(F&& f) -> std::optional<std::invoke_result_t<F>> {
  try {
    return std::optional<std::invoke_result_t<F>>(std::forward<F>(f)());
  } catch (...) {
    warn_failed(kTracingFailed, std::current_exception());
    return std::nullopt;
  }
}

}  // namespace plovrek::utils::graceful
