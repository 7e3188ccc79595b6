#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"
#include "server/http2/wakeup.hpp"
#include "server/router.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::server::http2 {

// Ends a running handler from the session: the handler runs on the connection's worker as a
// coroutine of its own, where the request is carried out.
class HandlerCancellation : public std::enable_shared_from_this<HandlerCancellation> {
 public:
  explicit HandlerCancellation(boost::asio::any_io_executor executor);
  // The wait() in progress (or the next one) returns, from a handler of its own.
  void request();
  // Returns once request() was called, or when cancelled itself.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool requested_ = false;
};

// One request stream of an HTTP/2 connection. Touched only by the session, except `request` and
// `context`, which move to the handler when the request is complete.
struct Stream {
  enum class Phase {
    Head,     // header fields arriving
    Body,     // DATA arriving for the route
    Refused,  // answered before its body was read; further DATA is dropped
    Running,  // the handler has the request
    Answered  // the answer is with nghttp2
  };

  Stream(std::int32_t id, boost::asio::any_io_executor executor) : id(id), drained(executor) {}

  std::int32_t id;
  Phase phase = Phase::Head;
  // The stream is over for the server: the client reset it, or the server reset it (a time-out,
  // a failure) and waits for nghttp2 to close it.
  bool closed = false;
  // For the time-outs: the last frame received or sent on the stream, and the last request
  // body bytes (or the end of the head).
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_body = last_frame;
  // Since when answer bytes wait for the stream's own flow-control window, without a DATA frame
  // sent since; unset while the answer flows or has nothing to send.
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  std::size_t header_bytes = 0;
  std::string authority;  // `:authority`, until the head is complete

  http::Request request;
  http::RequestContext context;
  const Route* route = nullptr;
  std::shared_ptr<http::RequestCancellation> cancellation = context.cancellation;
  std::shared_ptr<HandlerCancellation> handler;  // while the handler runs
  // The request's share of the descriptor budget, from the admitted head while the upstream
  // socket may be open: until the handler has answered, or for a streamed answer until the
  // stream is gone.
  utils::DescriptorBudget::Lease lease;

  // A fixed answer body and how much of it nghttp2 has taken.
  std::string fixed_body;
  std::size_t fixed_offset = 0;

  // A streamed answer body: the chunk being handed to nghttp2, and the end.
  std::optional<http::StreamBody> streamed;
  std::string pending;
  std::size_t pending_offset = 0;
  bool streamed_end = false;
  Wakeup drained;  // the pending chunk has been taken, or the stream closed
};

}  // namespace plovrek::server::http2
