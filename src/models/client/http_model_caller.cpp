/*
 * Carries out the HTTP exchange with a model's endpoint and sorts the outcome into an answer, an
 * event stream or an `UpstreamCallError` with a failure record. Both calls resolve the model and
 * its endpoint in the registry before they build a body. The whole-answer path reads the head,
 * then the body, checks the status, and tries a byte scan before a full parse; error answers found
 * there go through `failed_answer`, which classifies and redacts them. The streaming path first
 * asks a memo shared between calls, then opens the stream, if need be a second time with a changed
 * body.
 */
#include "models/client/http_model_caller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include "chat/answer_scan.hpp"
#include "metrics/collectors.hpp"
#include "models/client/log.hpp"
#include "models/client/provider_routing.hpp"
#include "models/client/redact_credentials.hpp"
#include "models/client/sse_open.hpp"
#include "models/client/sse_stream_source.hpp"
#include "models/client/streamed_provider.hpp"
#include "models/client/upstream_answer.hpp"
#include "models/client/upstream_payload.hpp"
#include "models/http_client/ascii_case.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"
#include "utils/redact_url.hpp"

namespace plovrek::models::client {
namespace {

using models::UpstreamCallError;
using models::UpstreamFailure;
using Result = std::expected<chat::ModelAnswer, UpstreamCallError>;

constexpr auto npos = std::string::npos;

// "model endpoint '{}' returned status {}: {}", as ContextLengthExceeded or ModelCallFailed, with
// what the client may be told. Credentials that the upstream echoed are redacted before the text
// is logged or carried. `error_answer` marks an error object under a success status.
UpstreamCallError failed_answer(const std::string& url, const std::string& model, unsigned status,
                                std::string body, bool error_answer,
                                std::optional<std::string> retry_after,
                                const std::optional<utils::Secret>& key) {
  std::string text = lossy_text(body);
  // Frees the raw bytes as soon as the text exists, so that a large answer is not held twice.
  body = std::string();
  // Judged on the text before redaction, which could alter the wording being looked for. The range
  // test protects the cast: 65936 would wrap to 400. An error object under a success status is not
  // classed as a context-length error, so it does not trigger the retry in
  // `ContextAwareModelCaller`.
  const bool context_length = !error_answer && status <= 0xFFFF &&
                              is_context_length_error(static_cast<std::uint16_t>(status), text);
  // Must come before the shortening: a key cut in two at the limit would no longer match in full.
  // The log entry, the error message and the failure record below are all built from this redacted
  // text.
  text = redact_credentials(text, key);
  const std::string shortened = shortened_text(text, kErrorBodyChars, true);
  const std::string endpoint = utils::redact_url_userinfo(url);
  kLog.warn("Upstream model error response", {{"model", model},
                                              {"status", std::to_string(status)},
                                              {"endpoint", endpoint},
                                              {"response_body", shortened}});
  // The record's status is capped, so 1200 is stored as 999, which also keeps the narrowing cast
  // in range.
  UpstreamFailure failure{
      error_answer ? UpstreamFailure::Cause::NotCompletion : UpstreamFailure::Cause::Status, model,
      static_cast<std::uint16_t>(std::min(status, 999u)), std::move(retry_after), std::nullopt};
  // Looked up in the full text and shortened afterwards, because a text cut first could have lost
  // the message.
  if (auto message = upstream_error_message(text)) {
    failure.message = shortened_text(*message, kErrorBodyChars, true);
  }
  std::string message = fmt::format("model endpoint '{}' returned status {}: {}", endpoint,
                                    status_display(status), shortened);
  if (context_length) {
    return UpstreamCallError::context_length_exceeded(std::move(message))
        .with_upstream(std::move(failure));
  }
  return UpstreamCallError::model_call_failed(std::move(message)).with_upstream(std::move(failure));
}

// Status 0 and no message, since no complete answer was read. `call_model` also starts from this
// when reading the body fails, and changes the cause if the body was too large.
UpstreamFailure unreachable(const std::string& model) {
  return {UpstreamFailure::Cause::Unreachable, model, 0, std::nullopt, std::nullopt};
}

}  // namespace

HttpModelCaller::HttpModelCaller(std::shared_ptr<const ModelRegistry> registry,
                                 utils::async::Executors executors,
                                 NonStreamingMemo::Clock memo_clock)
    : registry_(std::move(registry)),
      client_(std::make_shared<http_client::HttpClient>(executors)),
      memo_(std::make_shared<NonStreamingMemo>(std::move(memo_clock))) {}

boost::asio::awaitable<Result> HttpModelCaller::call_model(std::string model, UpstreamBody body) {
  const ResolvedModel* resolved = registry_->find(model);
  if (resolved == nullptr) co_return std::unexpected(UpstreamCallError::model_not_found(model));
  // A model without an endpoint is reported just like an unknown one. Both pointers are used after
  // the awaits below, so what they point to must live until the call ends.
  const NormalizedEndpoint* endpoint = registry_->first_endpoint(model);
  if (endpoint == nullptr) co_return std::unexpected(UpstreamCallError::model_not_found(model));

  http_client::HttpRequest request;
  request.url = endpoint->url;
  request.body = rewrite_body(body, model, resolved->provider_routing);
  request.headers.emplace_back("content-type", "application/json");
  if (resolved->access_key) {
    request.headers.emplace_back("authorization", "Bearer " + resolved->access_key->expose());
  }

  auto exchange = client_->start(std::move(request));
  auto head = co_await exchange.read_head(std::chrono::milliseconds(endpoint->timeout_ms));
  if (!head) {
    // A time-out has its own error kind; other failures to get the head become ModelCallFailed
    // with the Unreachable cause.
    if (head.error().kind == http_client::HttpError::Kind::Timeout) {
      co_return std::unexpected(
          UpstreamCallError::timeout(
              fmt::format("request timed out after {}ms", endpoint->timeout_ms))
              .with_upstream(
                  {UpstreamFailure::Cause::Timeout, model, 0, std::nullopt, std::nullopt}));
    }
    co_return std::unexpected(
        UpstreamCallError::model_call_failed(head.error().text).with_upstream(unreachable(model)));
  }
  auto answer = co_await exchange.read_all();
  if (!answer) {
    UpstreamFailure failure = unreachable(model);
    // An endpoint that sent too much did answer, so it must not be reported as unreachable.
    if (answer.error().kind == http_client::HttpError::Kind::TooLarge) {
      failure.cause = UpstreamFailure::Cause::NotCompletion;
    }
    co_return std::unexpected(
        UpstreamCallError::model_call_failed(answer.error().text).with_upstream(failure));
  }

  const unsigned status = head->status;
  // Checked only after the body has been read, because the body supplies the error text. A status
  // such as 302 fails here too. This is the one path that passes on a `retry-after` value.
  if (status < 200 || status > 299) {
    co_return std::unexpected(failed_answer(endpoint->url, model, status, std::move(*answer), false,
                                            passable_retry_after(head->header("retry-after")),
                                            resolved->access_key));
  }
  // The answer is read here, once: scanned and handed up as its bytes, or else parsed and handed
  // up as a value.
  if (auto scan = chat::scan_answer(*answer)) {
    // An upstream that reports a failure under a success status: treat it as failed so that
    // fallbacks run and nothing is cached or billed.
    if (scan->is_error_answer()) {
      co_return std::unexpected(failed_answer(endpoint->url, model, status, std::move(*answer),
                                              true, std::nullopt, resolved->access_key));
    }
    // A scanned answer repeats no key.
    if (backend_reports_serving_provider(resolved->provider) && scan->provider &&
        scan->provider->is(utils::json::ValueKind::String)) {
      // Must run before `*answer` is moved away below, since decoding needs the text as well as
      // the scan's finding. An empty name is not counted.
      if (auto provider = chat::decoded_string(*answer, *scan->provider); !provider.empty()) {
        metrics::collectors::increment_model_provider(model, provider);
      }
    }
    chat::ModelAnswer model_answer =
        chat::ModelAnswer::from_scan(std::move(*answer), std::move(*scan));
    // Bytes left behind on the exchange do not fail the call, but the answer is marked as not to
    // be stored. The two returns further down keep the same rule.
    if (exchange.left_bytes_behind()) model_answer.forbid_storing();
    co_return model_answer;
  }
  // Collected only for the `provider` lookup below, which is told whether that key occurred more
  // than once.
  std::vector<std::string> repeated_keys;
  auto parsed = utils::json::parse_document(*answer, &repeated_keys);
  // Text that is not JSON under a success status is returned as an answer with its parse error,
  // not as a call failure, so callers above see a success.
  if (!parsed) {
    chat::ModelAnswer not_json =
        chat::ModelAnswer::not_json(std::move(*answer), std::move(parsed.error().text));
    if (exchange.left_bytes_behind()) not_json.forbid_storing();
    co_return not_json;
  }
  // An upstream that reports a failure under a success status: treat it as failed so that
  // fallbacks run and nothing is cached or billed.
  if (is_error_answer_value(*parsed)) {
    co_return std::unexpected(failed_answer(endpoint->url, model, status, std::move(*answer), true,
                                            std::nullopt, resolved->access_key));
  }
  if (backend_reports_serving_provider(resolved->provider)) {
    const bool repeated = std::ranges::find(repeated_keys, "provider") != repeated_keys.end();
    if (auto provider = serving_provider_of(*parsed, repeated)) {
      metrics::collectors::increment_model_provider(model, *provider);
    }
  }
  // The size must be taken before the text is released. Swapping with an empty string gives the
  // buffer back before the answer is built, so text and parsed value are not both kept.
  const std::size_t bytes = answer->size();
  std::string().swap(*answer);
  chat::ModelAnswer model_answer = chat::ModelAnswer::from_value(std::move(*parsed), bytes);
  if (exchange.left_bytes_behind()) model_answer.forbid_storing();
  co_return model_answer;
}

boost::asio::awaitable<std::expected<sse::SseEventStream, UpstreamCallError>>
HttpModelCaller::call_model_stream(std::string model, UpstreamBody body) {
  // Asked before the registry, so a held-back model costs no lookup. The call that finds the entry
  // expired removes it and goes on to the endpoint.
  if (memo_->holds_back(model)) {
    co_return std::unexpected(UpstreamCallError::streaming_unsupported(
        fmt::format("model '{}' is known to ignore stream requests", model)));
  }
  const ResolvedModel* resolved = registry_->find(model);
  if (resolved == nullptr) co_return std::unexpected(UpstreamCallError::model_not_found(model));
  const NormalizedEndpoint* endpoint = registry_->first_endpoint(model);
  if (endpoint == nullptr) co_return std::unexpected(UpstreamCallError::model_not_found(model));

  // Kept as a named object and passed without a move the first time, because a second opening
  // reuses its address, key and time-out and changes only the body.
  SseRequest request{endpoint->url,
                     prepare_streaming_payload(body, model, true, resolved->provider_routing),
                     resolved->access_key, endpoint->timeout_ms};
  auto opened = co_await open_sse_response(*client_, request);
  if (!opened) {
    // Null for failures that carry no status answer, which therefore cause no second request. The
    // search ignores case and looks only for the name anywhere in the error body, whatever the
    // status.
    const auto* status = std::get_if<SseOpenStatus>(&opened.error());
    if (status != nullptr &&
        http_client::ascii_lower(status->body_text).find("stream_options") != npos) {
      kLog.debug("Provider rejected stream_options; retrying without",
                 {{"model", model}, {"status", std::to_string(status->status)}});
      request.body = prepare_streaming_payload(body, model, false, resolved->provider_routing);
      // Replaces the first outcome, so if this opening fails too, its error is the one mapped
      // below.
      opened = co_await open_sse_response(*client_, std::move(request));
    }
  }
  // The memo goes along so that a model that answered with a whole completion can be noted, which
  // is what `holds_back` checks on later calls.
  if (!opened) {
    co_return std::unexpected(
        map_sse_open_failure(opened.error(), endpoint->url, model, *memo_, resolved->access_key));
  }

  sse::SseEventStream stream(
      std::make_unique<SseStreamSource>(std::move(*opened), endpoint->timeout_ms));
  // There is no finished answer to read the provider from yet, unlike in `call_model`, so the
  // stream itself is wrapped to record it.
  if (backend_reports_serving_provider(resolved->provider)) {
    stream = record_streamed_provider(std::move(stream), model);
  }
  co_return std::move(stream);
}

}  // namespace plovrek::models::client
