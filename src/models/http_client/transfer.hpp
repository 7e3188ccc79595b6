#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/http_client/types.hpp"

namespace plovrek::models::http_client::detail {

using ChunkHandler = boost::asio::any_completion_handler<void(ChunkRead)>;

// One exchange as a transport carries it. The HttpExchange above it owns it; destroying it
// ends the transfer.
class Transfer {
 public:
  virtual ~Transfer() = default;

  virtual boost::asio::awaitable<std::expected<ResponseHead, HttpError>> read_head(
      std::chrono::milliseconds timeout) = 0;
  // Completes `handler`, whose own executor is `handler_executor`, with the next chunk, the end
  // or the failure. The handler's cancellation slot cancels the read, which ends the transfer
  // and gives Cancelled.
  virtual void read_chunk(ChunkHandler handler, boost::asio::any_io_executor handler_executor) = 0;
  // Where the transfer runs.
  virtual boost::asio::any_io_executor executor() const = 0;
  // Ends the transfer if it still runs; later reads give Cancelled.
  virtual void abort() = 0;
  // Whether bytes nobody asked for followed the end of the answer on its connection: the answer
  // may be one meant for an earlier request, and must not be stored for others.
  virtual bool left_bytes_behind() const { return false; }
};

// What a chunk read of an exchange whose head was never read gives.
ChunkRead unstarted_read();

inline HttpError cancelled() { return {HttpError::Kind::Cancelled, "request cancelled"}; }
inline HttpError timed_out() { return {HttpError::Kind::Timeout, "timed out"}; }
inline HttpError transport_error(std::string text) {
  return {HttpError::Kind::Transport, std::move(text)};
}

}  // namespace plovrek::models::http_client::detail
