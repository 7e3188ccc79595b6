#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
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
class Multi;
class WorkerPool;
}  // namespace detail

// One request and its answer. Reading is pull-based: the transfer is paused while nobody asks
// for data. Destroying the exchange (or cancelling an awaiting read) ends the transfer.
class HttpExchange {
 public:
  explicit HttpExchange(std::unique_ptr<detail::Transfer> transfer);
  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();

  // Waits for the head; `timeout` bounds connecting, sending the request and receiving the head.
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
  bool left_bytes_behind() const { return transfer_->left_bytes_behind(); }

 private:
  std::unique_ptr<detail::Transfer> transfer_;
  std::optional<std::uint64_t> announced_length_;  // the head's content-length
};

// The HTTP client of every upstream call. Built over the workers, an exchange started on a
// worker runs wholly on that worker: a plain HTTP/1.1 client over the worker's own pool of
// kept-alive connections. The rest goes through libcurl multi handles driven from Asio (one per
// worker, on that worker's thread; without workers several on strands of the main executor):
// exchanges started off the workers, to the least busy handle, and those that an environment
// proxy setting applies to (as the environment was when the client was built), on the calling
// worker's handle, so that proxies are curl's.
// Redirects are never followed; there is no overall time-out of its own.
class HttpClient {
 public:
  // One handle per worker; without workers `shards` handles on the main executor (0 takes one
  // per available processor, at most 8).
  explicit HttpClient(const utils::async::Executors& executors, std::size_t shards = 0);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the exchange: curl's sends the request at once, a worker's by the time read_head
  // waits for the head.
  HttpExchange start(HttpRequest request);

 private:
  HttpExchange start_on(const std::shared_ptr<detail::Multi>& multi, HttpRequest request);

  std::vector<std::shared_ptr<detail::Multi>> multis_;
  // One per worker, in the order of `multis_`; empty without workers.
  std::vector<std::shared_ptr<detail::WorkerPool>> pools_;
  ProxySettings proxy_ = ProxySettings::from_environment();
};

}  // namespace plovrek::models::http_client
