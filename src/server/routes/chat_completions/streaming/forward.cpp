#include "server/routes/chat_completions/streaming/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "chat/error_response.hpp"
#include "metrics/collectors.hpp"
#include "models/client/redact_credentials.hpp"
#include "models/client/upstream_answer.hpp"
#include "models/sse/parser.hpp"
#include "routing/strategies/first_chunk.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/streaming/finalize.hpp"
#include "server/routes/chat_completions/streaming/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

namespace collectors = plovrek::metrics::collectors;
using models::UpstreamCallError;
using models::sse::SseEvent;
using models::sse::SseItem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDone = "data: [DONE]\n\n";
// Most characters of an upstream's own error message that the client is told.
constexpr std::size_t kReportedMessageChars = 2000;

// The error event and the end marker.
void append_error_event(std::string& out, const chat::ErrorResponse& error) {
  out.append("data: ");
  error.write_to(out);
  out.append("\n\n");
  out.append(kDone);
}

// An error the upstream reported inside its stream, as the failure that ends the stream: its
// message (credentials the upstream echoed redacted) is what the client may be told.
UpstreamCallError reported_failure(const SseEvent& event, const std::string& model) {
  std::optional<std::string> message;
  if (auto reported = routing::strategies::find_streamed_error(event);
      reported && reported->message) {
    message = models::client::shortened_text(
        models::client::redact_credentials(*reported->message, std::nullopt), kReportedMessageChars,
        true);
  }
  std::string text =
      fmt::format(routing::strategies::kStreamedErrorText, model,
                  message.value_or(std::string(routing::strategies::kUpstreamErrorText)));
  return UpstreamCallError::model_call_failed(std::move(text))
      .with_upstream({models::UpstreamFailure::Cause::NotCompletion, model, 0, std::nullopt,
                      std::move(message)});
}

}  // namespace

StreamForwarding::StreamForwarding(models::StreamedExecution execution,
                                   StreamAccountingContext context)
    : execution_(std::move(execution)),
      context_(std::move(context)),
      last_chunk_at_(context_.first_chunk_at) {}

std::string StreamForwarding::take_opening() {
  std::string out;
  if (!opened_) {
    opened_ = true;
    pass_on(SseItem(std::move(execution_.first_event)), out);
  }
  return out;
}

std::string StreamForwarding::take_ready() {
  std::string out = take_opening();
  while (!ended_) {
    std::optional<SseItem> item = execution_.stream.take_ready();
    if (!item) break;
    pass_on(std::move(item), out);
  }
  return out;
}

boost::asio::awaitable<std::string> StreamForwarding::take_next() {
  std::string out = take_ready();
  if (!out.empty() || ended_) co_return out;
  pass_on(co_await execution_.stream.next(), out);
  out.append(take_ready());
  co_return out;
}

void StreamForwarding::drop_upstream() {
  [[maybe_unused]] auto upstream = std::move(execution_.stream);
}

void StreamForwarding::pass_on(std::optional<SseItem> item, std::string& out) {
  if (!item) {
    out.append(kDone);
    ended_ = true;
    return;
  }
  if (!*item) {
    fail(item->error(), out);
    return;
  }
  const SseEvent& event = **item;
  const bool data = event.kind == SseEvent::Kind::Data;
  const bool done = data && event.text == "[DONE]";
  if (data && !done) {
    const ChunkKind kind = inspect_streamed_chunk(event, tally_, context_.prompt_token_estimate);
    if (kind == ChunkKind::Error) {
      fail(reported_failure(event, context_.model), out);
      return;
    }
    last_chunk_at_ = Clock::now();
    if (kind == ChunkKind::UsageOnly && !context_.include_usage) return;
  }
  models::sse::append_wire_lines(out, data ? "data: " : ":", event.text);
  if (done) ended_ = true;
}

void StreamForwarding::fail(const UpstreamCallError& error, std::string& out) {
  // The read was cut because the client left: nothing failed upstream, and nobody reads on.
  if (client_left()) {
    ended_ = true;
    return;
  }
  // The error's text, with the endpoint's and the transport's details, is for the log only.
  kLog.warn("Upstream stream failed mid-response", {{"request_id", context_.request_id},
                                                    {"model", context_.model},
                                                    {"error", error.to_string()}});
  track_error(*context_.state, context_.user_id, "model_error");
  collectors::increment_model_request_errors(
      context_.model, error.kind() == UpstreamCallError::Kind::Timeout ? "timeout" : "http_error",
      context_.user_id);
  append_error_event(out, mid_stream_failure(error, context_.model));
  ended_ = true;
}

boost::asio::awaitable<void> forward_stream_and_account(StreamForwarding forwarding,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token) {
  // The watch's cut ends what is awaited with an error, never an exception.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // What was queued before the answer left (the events at hand when the stream opened) reaches
  // the client with the head before anything more is read.
  bool client_left = !co_await sender.wait_taken();
  while (!client_left && !forwarding.ended()) {
    std::string chunk = co_await forwarding.take_next();
    if (forwarding.client_left()) {
      client_left = true;
      break;
    }
    // A dropped usage chunk leaves nothing to send.
    if (!chunk.empty()) client_left = !co_await sender.send(std::move(chunk));
  }
  forwarding.stop_watching();
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (client_left) {
    kLog.debug(
        "Client disconnected mid-stream; aborting upstream",
        {{"request_id", forwarding.context().request_id}, {"model", forwarding.context().model}});
  }
  forwarding.drop_upstream();
  co_await finalize_stream_accounting(forwarding.context(), forwarding.tally(),
                                      forwarding.last_chunk_at());
  sender.finish();
  token.release();
}

boost::asio::awaitable<void> forward_stream_and_account(models::StreamedExecution execution,
                                                        StreamAccountingContext context,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token) {
  return forward_stream_and_account(StreamForwarding(std::move(execution), std::move(context)),
                                    std::move(sender), std::move(token));
}

void spawn_stream_forwarding(const boost::asio::any_io_executor& executor,
                             StreamForwarding forwarding, http::ChunkSender sender,
                             TaskTracker::Token token) {
  auto watch = std::make_shared<ClientWatch>();
  forwarding.watch(watch);
  // The receiver closes on the session's thread; the cut is emitted on the task's.
  sender.on_receiver_closed([watch, executor] {
    boost::asio::post(executor, [watch] {
      if (!watch->armed) return;
      watch->left = true;
      watch->cut.emit(boost::asio::cancellation_type::terminal);
    });
  });
  boost::asio::cancellation_slot slot = watch->cut.slot();
  boost::asio::co_spawn(
      executor,
      server::detail::contained(
          forward_stream_and_account(std::move(forwarding), std::move(sender), std::move(token)),
          "Stream forwarding"),
      boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
}

}  // namespace plovrek::server::routes::chat_completions::streaming
