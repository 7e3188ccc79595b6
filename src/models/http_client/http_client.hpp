#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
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

#include "models/http_client/proxy_env.hpp"
#include "models/http_client/transfer.hpp"
#include "models/http_client/types.hpp"
#include "utils/async/executors.hpp"

namespace plovrek::models::http_client {

namespace detail {
class Transports;
}  // namespace detail

// One request and its answer. The transfer starts with read_head, on the worker that reads
// it, which carries it to its end. Reading is pull-based: the transfer is paused while nobody
// asks for data. Destroying the exchange (or cancelling an awaiting read) ends the transfer.
class HttpExchange {
 public:
  explicit HttpExchange(std::unique_ptr<detail::Transfer> transfer);
  HttpExchange(std::shared_ptr<const detail::Transports> transports, HttpRequest request);
  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();

  // Starts the transfer on the calling worker, which must be one of the client's, and waits for
  // the head; `timeout` bounds connecting, sending the request and receiving the head.
  boost::asio::awaitable<std::expected<ResponseHead, HttpError>> read_head(
      std::chrono::milliseconds timeout);
  // The next body chunk, or nothing at the end of the body. Call after read_head succeeded.
  boost::asio::awaitable<ChunkRead> read_chunk();
  // The same as an asynchronous operation: the cancellation slot of `token` (not only the
  // awaiting coroutine's) cancels the read, which ends the transfer and gives Cancelled.
  template <class CompletionToken>
  auto async_read_chunk(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(ChunkRead)>(
        [](auto handler, detail::Transfer* transfer) {
          if (transfer == nullptr) {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor,
                              boost::asio::append(std::move(handler), detail::unstarted_read()));
            return;
          }
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, transfer->executor());
          transfer->read_chunk(detail::ChunkHandler(std::move(handler)), std::move(executor));
        },
        token, transfer_.get());
  }
  // The rest of the body, at most `max_bytes` of it: a longer body, or a content-length above
  // the cap, aborts the transfer and fails with TooLarge.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(
      std::size_t max_bytes = kMaxUpstreamAnswerBytes);
  // Once the body was read to its end: whether bytes nobody asked for followed it on the
  // connection (the answer is then not to be stored for other requests).
  bool left_bytes_behind() const { return transfer_ && transfer_->left_bytes_behind(); }

 private:
  // Until read_head: what starts the transfer, and the request.
  std::shared_ptr<const detail::Transports> transports_;
  std::optional<HttpRequest> pending_;
  std::unique_ptr<detail::Transfer> transfer_;
  std::optional<std::uint64_t> announced_length_;  // the head's content-length
};

// The HTTP client of every upstream call, built over the run time's workers. An exchange runs
// wholly on the worker that reads it: a plain HTTP/1.1 client over the worker's own pool of
// kept-alive connections, or the worker's libcurl multi handle for what curl does better (an
// environment proxy setting that applies, as the environment was when the client was built, or
// a URL that curl must judge).
// Redirects are never followed; there is no overall time-out of its own.
class HttpClient {
 public:
  // One pool and one curl handle for the main executor's worker and for each worker; `proxy`
  // decides which exchanges go through curl.
  explicit HttpClient(const utils::async::Executors& executors,
                      ProxySettings proxy = ProxySettings::from_environment());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The exchange of `request`, sent once it is read.
  HttpExchange start(HttpRequest request);

 private:
  std::shared_ptr<const detail::Transports> transports_;
};

}  // namespace plovrek::models::http_client
