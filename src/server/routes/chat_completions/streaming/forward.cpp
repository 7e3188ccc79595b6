#include "server/routes/chat_completions/streaming/forward.hpp"

#include <utility>

#include "chat/error_response.hpp"
#include "metrics/collectors.hpp"
#include "models/sse/parser.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/streaming/finalize.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

namespace collectors = metrics::collectors;
using models::StrategyExecutionError;
using models::sse::SseEvent;
using models::sse::SseItem;
using Clock = std::chrono::steady_clock;

const utils::log::Logger kLog{"plovrek::server::routes::chat_completions::streaming"};

constexpr std::string_view kDone = "data: [DONE]\n\n";

// The error event and the end marker.
void append_error_event(std::string& out, const models::StrategyExecutionError& error) {
  out.append("data: ");
  chat::ErrorResponse::internal_error("Upstream stream failed: " + error.to_string()).write_to(out);
  out.append("\n\n");
  out.append(kDone);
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
    const StrategyExecutionError& error = item->error();
    kLog.warn("Upstream stream failed mid-response", {{"request_id", context_.request_id},
                                                      {"model", context_.model},
                                                      {"error", error.to_string()}});
    track_error(*context_.state, context_.user_id, "model_error");
    collectors::increment_model_request_errors(
        context_.model,
        error.kind() == StrategyExecutionError::Kind::Timeout ? "timeout" : "http_error",
        context_.user_id);
    append_error_event(out, error);
    ended_ = true;
    return;
  }
  const SseEvent& event = **item;
  const bool data = event.kind == SseEvent::Kind::Data;
  const bool done = data && event.text == "[DONE]";
  if (data && !done) {
    last_chunk_at_ = Clock::now();
    const bool usage_only = inspect_streamed_chunk(event, tally_, context_.prompt_token_estimate);
    if (usage_only && !context_.include_usage) return;
  }
  models::sse::append_wire_lines(out, data ? "data: " : ":", event.text);
  if (done) ended_ = true;
}

boost::asio::awaitable<void> forward_stream_and_account(StreamForwarding forwarding,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token) {
  // What was queued before the answer left (the events at hand when the stream opened) reaches
  // the client with the head before anything more is read.
  bool client_left = !co_await sender.wait_taken();
  while (!client_left && !forwarding.ended()) {
    std::string chunk = co_await forwarding.take_next();
    // A dropped usage chunk leaves nothing to send.
    if (!chunk.empty()) client_left = !co_await sender.send(std::move(chunk));
  }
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

}  // namespace plovrek::server::routes::chat_completions::streaming
