/*
 * Opens a streamed model call: sends the request, waits for the answer's head and sorts the
 * outcome into an open exchange or a failure record. A second step, map_sse_open_failure, turns
 * such a record into the caller's error, so the two steps meet only in the failure variant. The
 * body of an error status is redacted before it is stored. The body of a non-stream success is
 * stored raw and redacted during mapping, since it may prove to be a whole answer.
 */
#include "models/client/sse_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "models/client/log.hpp"
#include "models/client/redact_credentials.hpp"
#include "models/client/upstream_answer.hpp"
#include "models/http_client/ascii_case.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"
#include "utils/redact_url.hpp"

namespace plovrek::models::client {
namespace {

using models::UpstreamCallError;

// The header as received when it is printable ASCII (tab allowed), else the empty text.
std::string printable_content_type(std::optional<std::string_view> header) {
  if (!header) return {};
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    // One byte outside the range empties the whole result; nothing is stripped or escaped. The
    // value ends up in log fields and error texts, which a control byte could break up.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return std::string(*header);
}

// Accepts a null pointer. An empty `choices` array does not count, so a body such as {"choices":
// []} ends as a failure and does not mark the model as non-streaming.
bool is_completion(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return false;
  const auto choices = value->find("choices");
  return choices != value->end() && choices->is_array() && !choices->empty();
}

}  // namespace

// Searches anywhere in the lowered value, so "Text/Event-Stream; charset=utf-8" matches. The empty
// text that stands for an absent or unprintable header does not.
bool is_event_stream_content_type(std::string_view content_type) {
  return http_client::ascii_lower(content_type).find("text/event-stream") != std::string::npos;
}

boost::asio::awaitable<std::expected<http_client::HttpExchange, SseOpenFailure>> open_sse_response(
    http_client::HttpClient& client, SseRequest request) {
  const std::uint64_t timeout_ms = request.timeout_ms;
  // Has to be made before request.url is moved into the HTTP request.
  const std::string endpoint = utils::redact_url_userinfo(request.url);

  http_client::HttpRequest http;
  http.url = std::move(request.url);
  http.body = std::move(request.body);
  http.headers.emplace_back("content-type", "application/json");
  http.headers.emplace_back("accept", "text/event-stream");
  // The key is read here but not moved out: the error branch needs it again to redact the body.
  if (request.access_key) {
    http.headers.emplace_back("authorization", "Bearer " + request.access_key->expose());
  }

  auto exchange = client.start(std::move(http));
  // A wait of a century is as good as endless and stays inside the clock's range.
  constexpr auto kLongestWait =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
  // The minimum is taken on unsigned values before the conversion, since 2^64-1 would turn into a
  // negative signed count. The cap is 876,000 hours, or 3,153,600,000,000 ms.
  const auto head_wait = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(kLongestWait.count())));
  auto head = co_await exchange.read_head(head_wait);
  if (!head) {
    // The failure reports the time-out as configured, not the capped wait. Every other error of
    // the head read becomes a transport failure with `too_large` left false.
    if (head.error().kind == http_client::HttpError::Kind::Timeout) {
      co_return std::unexpected(SseOpenTimeout{timeout_ms});
    }
    co_return std::unexpected(SseOpenTransport{head.error().text});
  }

  const unsigned status = head->status;
  if (status < 200 || status > 299) {
    // Redirects (3xx) come here too. If reading the body fails, the text is just empty and the
    // status is still reported.
    auto body = co_await exchange.read_all();
    std::string text = lossy_text(body ? *body : std::string());
    body = std::string();
    const auto code = static_cast<std::uint16_t>(status);
    // Judged on the full text, before redaction and the cut, so a phrase past the 2000th character
    // still counts.
    const bool context_length = is_context_length_error(code, text);
    // Upstreams echo request headers in error bodies: the key must reach no log.
    text = redact_credentials(text, request.access_key);
    // The cut follows redaction, because a key split at the limit would no longer match and its
    // first part would stay in the text.
    std::string shortened = shortened_text(text, kErrorBodyChars, false);
    kLog.warn(
        "Upstream model error response (streamed call)",
        {{"status", std::to_string(status)}, {"endpoint", endpoint}, {"response_body", shortened}});
    // Taken from the whole redacted text, as a JSON body cut short would no longer parse. The
    // message then gets its own cut, marked as truncated.
    std::optional<std::string> message = upstream_error_message(text);
    if (message) message = shortened_text(*message, kErrorBodyChars, true);
    co_return std::unexpected(SseOpenStatus{code, std::move(shortened), context_length,
                                            passable_retry_after(head->header("retry-after")),
                                            std::move(message)});
  }

  std::string content_type = printable_content_type(head->header("content-type"));
  if (is_event_stream_content_type(content_type)) co_return std::move(exchange);
  auto body = co_await exchange.read_all();
  // Other read errors fall through with an empty body, which the mapping then reports as a
  // non-completion.
  if (!body && body.error().kind == http_client::HttpError::Kind::TooLarge) {
    co_return std::unexpected(SseOpenTransport{std::move(body.error().text), true});
  }
  co_return std::unexpected(
      SseOpenNotEventStream{std::move(content_type), body ? std::move(*body) : std::string()});
}

UpstreamCallError map_sse_open_failure(const SseOpenFailure& failure, std::string_view endpoint_url,
                                       std::string_view model, NonStreamingMemo& memo,
                                       const std::optional<utils::Secret>& access_key) {
  using Cause = models::UpstreamFailure::Cause;
  const std::string endpoint = utils::redact_url_userinfo(endpoint_url);
  // These defaults describe a plain broken connection; each branch below overwrites only what it
  // knows better.
  models::UpstreamFailure told{Cause::Unreachable, std::string(model), 0, std::nullopt,
                               std::nullopt};
  if (const auto* timeout = std::get_if<SseOpenTimeout>(&failure)) {
    told.cause = Cause::Timeout;
    return UpstreamCallError::timeout(
               fmt::format("request timed out after {}ms", timeout->timeout_ms))
        .with_upstream(std::move(told));
  }
  if (const auto* transport = std::get_if<SseOpenTransport>(&failure)) {
    // An oversized answer did arrive, so the endpoint must not be reported as unreachable.
    if (transport->too_large) told.cause = Cause::NotCompletion;
    return UpstreamCallError::model_call_failed(transport->text).with_upstream(std::move(told));
  }
  if (const auto* status = std::get_if<SseOpenStatus>(&failure)) {
    // body_text is already redacted and cut. For 429 the text reads "returned status 429 Too Many
    // Requests: " and then the body.
    std::string message = fmt::format("model endpoint '{}' returned status {}: {}", endpoint,
                                      status_display(status->status), status->body_text);
    told.cause = Cause::Status;
    told.status = status->status;
    told.retry_after = status->retry_after;
    told.message = status->message;
    if (status->context_length) {
      return UpstreamCallError::context_length_exceeded(std::move(message))
          .with_upstream(std::move(told));
    }
    return UpstreamCallError::model_call_failed(std::move(message)).with_upstream(std::move(told));
  }
  // The other three alternatives have returned by now, so this is the one left.
  const auto& other = std::get<SseOpenNotEventStream>(failure);
  // Parsed from the raw body, as a completion is handed on as the answer itself.
  chat::ModelAnswer whole = chat::ModelAnswer::from_text(other.body);
  if (is_completion(whole.value())) {
    kLog.info("Provider ignored stream request; memoizing model as non-SSE",
              {{"model", std::string(model)}, {"content_type", other.content_type}});
    // Remembered only after a whole completion was seen; an HTML page or an error object under a
    // 2xx says nothing about streaming.
    memo.remember(model);
    // The answer is used as it is: asking again without `stream` would run the call twice.
    return UpstreamCallError::streaming_unsupported(
               fmt::format("model '{}' ignored stream request (content-type '{}')", model,
                           other.content_type))
        .with_answer_instead({std::string(model), std::move(whole)});
  }
  // The order matters: shortened_text needs valid UTF-8, and redaction needs the uncut key.
  const std::string text = shortened_text(redact_credentials(lossy_text(other.body), access_key),
                                          kErrorBodyChars, false);
  kLog.warn(
      "Streamed call got a 200 with a non-SSE, non-completion body; treating as transient failure",
      {{"model", std::string(model)},
       {"content_type", other.content_type},
       {"response_body", text}});
  // The failure record holds no status, so told.status stays 0 and the cause alone tells this case
  // from an unreachable endpoint.
  told.cause = Cause::NotCompletion;
  return UpstreamCallError::model_call_failed(
             fmt::format("model endpoint '{}' returned 200 with non-SSE content-type '{}': {}",
                         endpoint, other.content_type, text))
      .with_upstream(std::move(told));
}

}  // namespace plovrek::models::client
