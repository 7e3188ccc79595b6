/*
 * Refreshes the dashboard's figures, from the app itself for a local source or over HTTP for a
 * remote one. refresh awaits RemoteSource::fetch, which races fetch_once against a deadline;
 * fetch_once sends the request, checks the status, then reads and decodes the body. Failures come
 * back as message text, and refresh stores either the new figures or that message before it syncs
 * the header.
 */
#include "tui/tui.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "models/http_client/transport_errors.hpp"

namespace plovrek::tui {

namespace {

namespace asio = boost::asio;
using models::http_client::HttpError;
using models::http_client::TransportFailure;

// A transfer that ran out of time, worded as curl words it.
std::string timed_out() {
  return fmt::format("request failed: {}", models::http_client::words(TransportFailure::TimedOut));
}

// A timeout reported by the client gets the same text as the deadline in fetch, so the message
// reads alike whichever fires first.
std::string request_failed(const HttpError& error) {
  if (error.kind == HttpError::Kind::Timeout) return timed_out();
  return "request failed: " + error.text;
}

asio::awaitable<FetchResult> fetch_once(const RemoteSource& source) {
  models::http_client::HttpRequest request;
  request.method = "GET";
  request.url = source.url();
  request.headers.emplace_back("authorization", "Bearer " + source.token.expose());
  auto exchange = source.client->start(std::move(request));

  auto head = co_await exchange.read_head(source.timeout);
  if (!head) co_return std::unexpected(request_failed(head.error()));
  // The body of a refused answer is never read; dropping the exchange ends the transfer.
  if (head->status < 200 || head->status > 299) {
    co_return std::unexpected(fmt::format("server returned HTTP {}", head->status));
  }
  auto range =
      range_from_headers(head->header("x-plovrek-usage-from"), head->header("x-plovrek-usage-to"));

  auto body = co_await exchange.read_all();
  if (!body) co_return std::unexpected("invalid response: " + body.error().text);
  auto decoded = metrics::snapshot::parse_usage_response(*body);
  if (!decoded) co_return std::unexpected("invalid response: " + decoded.error());
  co_return FetchSuccess{std::move(*decoded), std::move(range)};
}

}  // namespace

asio::awaitable<FetchResult> RemoteSource::fetch() const {
  using namespace asio::experimental::awaitable_operators;
  try {
    // The whole exchange is bounded: a server that accepts and never answers must not hold the
    // dashboard, whose loop awaits this before it reads keys again.
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    // The side that returns first cancels the other, so the timer also bounds read_all, which is
    // given no timeout of its own. An error result from fetch_once counts as a return too and ends
    // the wait at once. Index 1 means the timer won.
    auto outcome = co_await (fetch_once(*this) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(timed_out());
    co_return std::get<0>(std::move(outcome));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("request failed: {}", e.what()));
  }
}

asio::awaitable<void> refresh(TuiApp& app) {
  RemoteSource* remote = app.remote();
  if (remote == nullptr) {
    app.refresh();
    co_return;
  }
  // remote is borrowed from app across this suspension, so app must stay alive and keep the same
  // source until the fetch ends.
  FetchResult result = co_await remote->fetch();
  if (result) {
    remote->snapshot = std::move(result->response.usage);
    remote->range = std::move(result->range);
    remote->quota = std::move(result->response.quota);
    remote->error.reset();
    app.recompute_remote_snapshot();
  } else {
    remote->error = std::move(result.error());
  }
  // Runs after success and failure alike, so the header can follow a new error as well as a
  // cleared one.
  app.sync_remote_header();
}

}  // namespace plovrek::tui
