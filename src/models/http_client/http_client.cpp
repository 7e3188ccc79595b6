/*
 * Carries each upstream request from its start to a body read within a size cap. The client holds
 * one shared, constant set of transports, and every exchange it starts takes a share of that set
 * together with its request. The first head read looks up the transports of the worker it runs on,
 * picks curl or the pooled connections by URL and proxy settings, and from then on the exchange
 * talks only to the resulting transfer. The head must be read before the body, since it creates
 * the transfer and records the announced length that the full read checks and reserves by.
 */
#include "models/http_client/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <stdexcept>

#include "models/http_client/curl_transfer.hpp"
#include "models/http_client/native_transfer.hpp"
#include "models/http_client/pool.hpp"
#include "models/http_client/url.hpp"
#include "utils/descriptor_budget.hpp"

namespace plovrek::models::http_client {

// The comparison is exact, so `name` must have the case of the stored names; curl's path stores
// them lower-cased. The first of several equal names wins, and the view points into this head.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

// The head's content-length when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const ResponseHead& head) {
  const auto value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  // The whole value must be consumed: "12, 12" stops at the comma and counts as no length, as does
  // a number too large for 64 bits.
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

namespace detail {

// The transports of each worker the client was built over.
class Transports {
 public:
  Transports(const utils::async::Executors& executors, ProxySettings proxy)
      : proxy_(std::move(proxy)) {
    // One object handed to every worker's pool, so the pools share its state.
    auto distrust = std::make_shared<OriginDistrust>();
    add(executors.main, distrust);
    for (const auto& worker : executors.workers) add(worker, distrust);
  }

  // On the calling worker (whose executor is `on`): its pool, or its curl handle when a proxy
  // setting may apply or the URL is one curl must judge.
  std::unique_ptr<Transfer> start(const boost::asio::any_io_executor& on,
                                  HttpRequest request) const {
    const auto* context = &boost::asio::query(on, boost::asio::execution::context);
    // Workers are told apart by the address of their execution context, so any executor of the
    // same context finds its entry.
    for (const auto& worker : workers_) {
      if (worker.context != context) continue;
      std::optional<ParsedUrl> url = parse_url(request.url);
      // Tested before the move below, because the native path needs the parsed URL while curl gets
      // the request's text as it stands.
      if (!url || proxy_.may_apply(url->origin)) return start_curl(worker.curl, std::move(request));
      return start_native(worker.pool, std::move(request), std::move(*url));
    }
    throw std::logic_error("an upstream exchange must be read on one of its client's workers");
  }

 private:
  struct Worker {
    // Not owned, and only compared by address.
    const boost::asio::execution_context* context;
    std::shared_ptr<Multi> curl;
    std::shared_ptr<WorkerPool> pool;
  };

  void add(const boost::asio::any_io_executor& executor,
           const std::shared_ptr<OriginDistrust>& distrust) {
    workers_.push_back(
        Worker{&boost::asio::query(executor, boost::asio::execution::context), make_multi(executor),
               WorkerPool::create(executor, utils::DescriptorBudget::process(), distrust)});
  }

  std::vector<Worker> workers_;
  ProxySettings proxy_;
};

ChunkRead unstarted_read() {
  return std::unexpected(transport_error("the answer's head was not read first"));
}

}  // namespace detail

HttpExchange::HttpExchange(std::unique_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

HttpExchange::HttpExchange(std::shared_ptr<const detail::Transports> transports,
                           HttpRequest request)
    : transports_(std::move(transports)), pending_(std::move(request)) {}

HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange& HttpExchange::operator=(HttpExchange&&) noexcept = default;
HttpExchange::~HttpExchange() = default;

boost::asio::awaitable<std::expected<ResponseHead, HttpError>> HttpExchange::read_head(
    std::chrono::milliseconds timeout) {
  if (!transfer_) {
    if (!pending_) co_return std::unexpected(detail::transport_error("no request to send"));
    // Runs once: later calls find `transfer_` set and go straight to it.
    transfer_ = transports_->start(co_await boost::asio::this_coro::executor, std::move(*pending_));
    pending_.reset();
    transports_.reset();
  }
  auto head = co_await transfer_->read_head(timeout);
  if (head) announced_length_ = content_length(*head);
  co_return head;
}

boost::asio::awaitable<ChunkRead> HttpExchange::read_chunk() {
  // The transfer pointer is taken at this call, not when the result is awaited, so the exchange
  // must outlive the read.
  return async_read_chunk(boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<std::string, HttpError>> HttpExchange::read_all(
    std::size_t max_bytes) {
  // Refuses before any body is read; a length equal to the cap passes. This also bounds the
  // reservation below.
  if (announced_length_ && *announced_length_ > max_bytes) {
    if (transfer_) transfer_->abort();
    co_return std::unexpected(HttpError{
        HttpError::Kind::TooLarge,
        fmt::format("upstream announced an answer of {} bytes, over the limit of {} bytes",
                    *announced_length_, max_bytes)});
  }
  std::string body;
  // Reserved up front, so that growing never holds an old and a new copy at once.
  if (announced_length_) body.reserve(static_cast<std::size_t>(*announced_length_));
  while (true) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return body;
    // `body` never exceeds the cap, so the subtraction cannot wrap, as adding the sizes could.
    // With a cap of 10 and 7 bytes held, a chunk of 3 fits and one of 4 aborts.
    if ((*chunk)->size() > max_bytes - body.size()) {
      transfer_->abort();
      co_return std::unexpected(
          HttpError{HttpError::Kind::TooLarge,
                    fmt::format("upstream answer exceeds the limit of {} bytes", max_bytes)});
    }
    // Without a large enough reservation the first chunk's buffer is taken over instead of copied;
    // with one, appending keeps the reserved buffer.
    if (body.empty() && body.capacity() < (*chunk)->size()) {
      body = std::move(**chunk);
    } else {
      body.append(**chunk);
    }
  }
}

HttpClient::HttpClient(const utils::async::Executors& executors, ProxySettings proxy)
    : transports_(std::make_shared<const detail::Transports>(executors, std::move(proxy))) {}

HttpClient::~HttpClient() = default;

HttpExchange HttpClient::start(HttpRequest request) {
  // The exchange shares ownership of the transports, so it can still be started after the client
  // is gone.
  return HttpExchange(transports_, std::move(request));
}

}  // namespace plovrek::models::http_client
