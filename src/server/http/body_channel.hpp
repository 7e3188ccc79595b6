#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plovrek::server::http {

namespace detail {
class ChunkChannelState;
}

// The producing end of a streamed response body. Chunks go out in the order sent; dropping the
// sender (or calling finish) ends the body once the receiver has taken every chunk sent before.
class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> state);
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender() { finish(); }

  // Waits while the channel is full. False once the receiving end is closed (the client left);
  // the chunk is then dropped.
  boost::asio::awaitable<bool> send(std::string chunk);
  // Queues the chunk without waiting; false (the chunk left as it was) when the channel is full,
  // closed or finished.
  bool try_send(std::string& chunk);
  // Waits until the receiver has taken every chunk queued. False once the receiving end is
  // closed. One waiter at a time.
  boost::asio::awaitable<bool> wait_taken();

  // Ends the body after the chunks already sent. Idempotent.
  void finish();
  // Runs `hook` when the receiving end is closed (the client left), inside the call that closes
  // it, or at once when it is closed already. One hook; a later one replaces it.
  void on_receiver_closed(std::function<void()> hook);

 private:
  std::shared_ptr<detail::ChunkChannelState> state_;
};

// The consuming end, held by the response body.
class ChunkReceiver {
 public:
  struct End {};   // the sender finished, or the channel was closed
  struct Idle {};  // nothing arrived within the wait of receive_within
  using Item = std::variant<std::string, End, Idle>;

  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state);
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() { close(); }

  // The next chunk, or End. A cancelled wait takes no chunk.
  boost::asio::awaitable<Item> receive();
  // As receive, but gives Idle when nothing arrived within `idle`; no chunk is lost by that.
  boost::asio::awaitable<Item> receive_within(std::chrono::steady_clock::duration idle);
  // Appends every chunk already queued to `out` without waiting, so that what a producer sent
  // while the last write was on the wire goes out in one write; true when there was one.
  bool take_ready(std::string& out);
  // Whether the body is over with nothing left to take: the next receive gives End.
  bool finished() const;

  // Closes the channel: buffered chunks are dropped and the sender's pending and later sends
  // fail. Idempotent.
  void close();

 private:
  std::shared_ptr<detail::ChunkChannelState> state_;
};

inline constexpr std::size_t kDefaultChunkCapacity = 32;

// A bounded channel of byte chunks for a streamed body: the sender waits while `capacity` chunks
// are queued. Both ends are used on the connection's worker; completions run on the waiter's
// executor.
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(
    boost::asio::any_io_executor executor, std::size_t capacity = kDefaultChunkCapacity);

// A body whose chunks are all known already: the receiver hands them out in order, then ends.
ChunkReceiver make_finished_chunks(std::vector<std::string> chunks);

}  // namespace plovrek::server::http
