#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/async/executors.hpp"

namespace plovrek::models::http_client {

// The most bytes read from an upstream for one whole answer (a buffered call, an error body, a
// reply to a stream request that is not an event stream). The same as the cap on a client's
// request body (kMaxRequestBodyBytes of the server), so that an answer costs no more memory than
// a request may. Event streams are bounded per event by their parser instead.
inline constexpr std::size_t kMaxUpstreamAnswerBytes = std::size_t{32} * 1024 * 1024;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given; secrets may stand here (they are never logged or shown).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Status and headers of the final (non-1xx) answer. Header names are lower case.
struct ResponseHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header with this lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    Timeout,    // no head within the time-out given to read_head
    Transport,  // connection, TLS, protocol or read failure: `text` is curl's text and detail
    Cancelled,  // the awaiting operation was cancelled
    TooLarge,   // the body passed the cap given to read_all; the transfer was aborted
  };
  Kind kind = Kind::Transport;
  std::string text;
};

namespace detail {
class Multi;
struct ExchangeState;
// What the strand side of an exchange signals after every change.
using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
Wake& wake_of(ExchangeState& state);
}  // namespace detail

// A body chunk, nothing at the end of the body, or the failure.
using ChunkRead = std::expected<std::optional<std::string>, HttpError>;

// One request/response exchange. Reading is pull-based: the transfer is paused while nobody asks
// for data. Destroying the exchange (or cancelling an awaiting read) ends the transfer.
class Exchange {
 public:
  Exchange(std::shared_ptr<detail::Multi> multi, std::shared_ptr<detail::ExchangeState> state);
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // Waits for the head; `timeout` bounds sending the request and receiving the head.
  boost::asio::awaitable<std::expected<ResponseHead, HttpError>> read_head(
      std::chrono::milliseconds timeout);
  // The next body chunk, or nothing at the end of the body. Call after read_head succeeded.
  boost::asio::awaitable<ChunkRead> read_chunk();
  // The same as an asynchronous operation: the cancellation slot of `token` (not only the
  // awaiting coroutine's) cancels the read, which ends the transfer and gives Cancelled.
  template <class CompletionToken>
  auto async_read_chunk(CompletionToken&& token) {
    return boost::asio::async_compose<CompletionToken, void(ChunkRead)>(ReadChunkOp{this}, token);
  }
  // The rest of the body, at most `max_bytes` of it: a longer body, or a content-length above
  // the cap, aborts the transfer and fails with TooLarge.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(
      std::size_t max_bytes = kMaxUpstreamAnswerBytes);

 private:
  // Takes what is ready and, once, asks the transfer for more; waits on the wake channel between.
  struct ReadChunkOp {
    Exchange* exchange;
    bool asked = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (ec) {
        self.complete(exchange->cancel_read());
        return;
      }
      if (std::optional<ChunkRead> ready = exchange->poll_chunk(asked)) {
        self.complete(std::move(*ready));
        return;
      }
      detail::wake_of(*exchange->state_).async_receive(std::move(self));
    }
  };

  // The chunk, end or failure at hand; nothing while the reader must wait. The first call that
  // finds nothing asks the transfer for data.
  std::optional<ChunkRead> poll_chunk(bool& asked);
  // Ends the transfer of a read that was cancelled and gives Cancelled.
  ChunkRead cancel_read();
  void abort();

  std::shared_ptr<detail::Multi> multi_;
  std::shared_ptr<detail::ExchangeState> state_;
};

// The HTTP client of every upstream call: libcurl multi handles driven from Asio, each on its
// own strand (a worker's handle on that worker's thread, which needs none). Built over the
// workers, it has one handle per worker and an exchange started on a
// worker stays on that worker's handle; otherwise each exchange goes to the least busy handle,
// so that concurrent upstream I/O is not serialised on one thread. Each handle keeps its own
// keep-alive connections and TLS sessions.
// Redirects are never followed; there is no overall time-out of its own.
class HttpClient {
 public:
  // One handle per worker; without workers `shards` handles on the main executor (0 takes one
  // per available processor, at most 8).
  explicit HttpClient(const utils::async::Executors& executors, std::size_t shards = 0);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts sending the request at once.
  Exchange start(HttpRequest request);

 private:
  Exchange start_on(const std::shared_ptr<detail::Multi>& multi, HttpRequest request);

  std::vector<std::shared_ptr<detail::Multi>> multis_;
};

}  // namespace plovrek::models::http_client
