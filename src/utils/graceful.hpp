#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "utils/log.hpp"

// Optional conveniences (cache lookups) must never fail a request: these wrappers contain an
// exception thrown by one, log a warning with a fixed reason and report an empty result.
namespace plovrek::utils::graceful {

inline const log::Logger kLog{"plovrek::utils::graceful"};

// "panic payload captured" for a std::exception of any type, a std::string or a C string, else
// "panic payload type unknown". The payload's text is never read.
std::string_view describe_panic(const std::exception_ptr& payload);

// Runs the cache operation `op()` (an awaitable of a value) and returns its value, or none when
// it throws, after the warning "Cache operation failed, falling back to direct operation". A
// cancellation of the caller's own task is not contained. `op` is taken by reference: pass a
// named callable, since g++ 12 destroys closures made inside a co_await expression twice.
template <class Op>
auto with_cache(const Op& op)
    -> boost::asio::awaitable<std::optional<typename decltype(op())::value_type>> {
  using T = typename decltype(op())::value_type;
  std::exception_ptr caught;
  try {
    co_return std::optional<T>(co_await op());
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    caught = std::current_exception();
  } catch (...) {
    caught = std::current_exception();
  }
  kLog.warn("Cache operation failed, falling back to direct operation",
            {{"reason", std::string(describe_panic(caught))}});
  co_return std::nullopt;
}

}  // namespace plovrek::utils::graceful
