#include "models/http_client/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "models/http_client/curl_transfer.hpp"
#include "models/http_client/native_transfer.hpp"
#include "models/http_client/pool.hpp"
#include "models/http_client/url.hpp"
#include "utils/available_parallelism.hpp"

namespace plovrek::models::http_client {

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
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

HttpExchange::HttpExchange(std::unique_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange& HttpExchange::operator=(HttpExchange&&) noexcept = default;
HttpExchange::~HttpExchange() = default;

boost::asio::awaitable<std::expected<ResponseHead, HttpError>> HttpExchange::read_head(
    std::chrono::milliseconds timeout) {
  auto head = co_await transfer_->read_head(timeout);
  if (head) announced_length_ = content_length(*head);
  co_return head;
}

boost::asio::awaitable<ChunkRead> HttpExchange::read_chunk() {
  return async_read_chunk(boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<std::string, HttpError>> HttpExchange::read_all(
    std::size_t max_bytes) {
  if (announced_length_ && *announced_length_ > max_bytes) {
    transfer_->abort();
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
    if ((*chunk)->size() > max_bytes - body.size()) {
      transfer_->abort();
      co_return std::unexpected(
          HttpError{HttpError::Kind::TooLarge,
                    fmt::format("upstream answer exceeds the limit of {} bytes", max_bytes)});
    }
    if (body.empty() && body.capacity() < (*chunk)->size()) {
      body = std::move(**chunk);
    } else {
      body.append(**chunk);
    }
  }
}

namespace {

constexpr std::size_t kMaxShards = 8;

std::size_t shard_count(std::size_t asked) {
  if (asked > 0) return asked;
  return std::clamp<std::size_t>(utils::available_parallelism_or(1), 1, kMaxShards);
}

}  // namespace

HttpClient::HttpClient(const utils::async::Executors& executors, std::size_t shards) {
  if (!executors.workers.empty()) {
    auto distrust = std::make_shared<detail::OriginDistrust>();
    for (const auto& worker : executors.workers) {
      multis_.push_back(detail::make_multi(worker, true));
      pools_.push_back(
          detail::WorkerPool::create(worker, utils::DescriptorBudget::process(), distrust));
    }
    return;
  }
  const std::size_t n = shard_count(shards);
  for (std::size_t i = 0; i < n; ++i) multis_.push_back(detail::make_multi(executors.main, false));
}

HttpClient::~HttpClient() = default;

// On a worker, the worker's own: its pool, or its curl handle when a proxy setting may apply or
// the URL is one curl must judge. Elsewhere the least busy curl handle, the first of equals: one
// exchange at a time keeps to the first handle and its kept-alive connection; concurrent ones
// spread over the others.
HttpExchange HttpClient::start(HttpRequest request) {
  for (std::size_t i = 0; i < pools_.size(); ++i) {
    if (!detail::runs_here(*multis_[i])) continue;
    std::optional<ParsedUrl> url = parse_url(request.url);
    if (!url || proxy_.may_apply(url->origin)) return start_on(multis_[i], std::move(request));
    return HttpExchange(detail::start_native(pools_[i], std::move(request), std::move(*url)));
  }
  const std::shared_ptr<detail::Multi>* chosen = &multis_.front();
  std::size_t least = detail::in_use(**chosen);
  for (const auto& multi : multis_) {
    const std::size_t busy = detail::in_use(*multi);
    if (busy < least) {
      least = busy;
      chosen = &multi;
    }
  }
  return start_on(*chosen, std::move(request));
}

HttpExchange HttpClient::start_on(const std::shared_ptr<detail::Multi>& multi,
                                  HttpRequest request) {
  return HttpExchange(detail::start_curl(multi, std::move(request)));
}

}  // namespace plovrek::models::http_client
