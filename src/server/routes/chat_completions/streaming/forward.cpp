#include "server/routes/chat_completions/streaming/forward.hpp"

#include <chrono>
#include <optional>

#include "chat/error_response.hpp"
#include "metrics/collectors.hpp"
#include "models/sse/parser.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/streaming/finalize.hpp"
#include "server/routes/chat_completions/streaming/inspect.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

namespace collectors = metrics::collectors;
using models::StrategyExecutionError;
using models::sse::SseEvent;
using Clock = std::chrono::steady_clock;

const utils::log::Logger kLog{"plovrek::server::routes::chat_completions::streaming"};

constexpr std::string_view kDone = "data: [DONE]\n\n";

// The error event and the end marker, sent as one chunk.
std::string error_event(const models::StrategyExecutionError& error) {
  std::string out = "data: ";
  chat::ErrorResponse::internal_error("Upstream stream failed: " + error.to_string()).write_to(out);
  out.append("\n\n");
  out.append(kDone);
  return out;
}

}  // namespace

boost::asio::awaitable<void> forward_stream_and_account(models::StreamedExecution execution,
                                                        StreamAccountingContext context,
                                                        http::ChunkSender sender,
                                                        TaskTracker::Token token) {
  StreamTally tally;
  Clock::time_point last_chunk_at = context.first_chunk_at;
  std::optional<SseEvent> held = std::move(execution.first_event);

  for (;;) {
    SseEvent event;
    if (held) {
      event = std::move(*held);
      held.reset();
    } else {
      auto item = co_await execution.stream.next();
      if (!item) {
        co_await sender.send(std::string(kDone));
        break;
      }
      if (!*item) {
        const models::StrategyExecutionError& error = item->error();
        kLog.warn("Upstream stream failed mid-response", {{"request_id", context.request_id},
                                                          {"model", context.model},
                                                          {"error", error.to_string()}});
        track_error(context.state, context.user_id, "model_error");
        collectors::increment_model_request_errors(
            context.model,
            error.kind() == models::StrategyExecutionError::Kind::Timeout ? "timeout"
                                                                          : "http_error",
            context.user_id);
        co_await sender.send(error_event(error));
        break;
      }
      event = std::move(**item);
    }

    const bool data = event.kind == SseEvent::Kind::Data;
    const bool done = data && event.text == "[DONE]";
    if (data && !done) {
      last_chunk_at = Clock::now();
      bool usage_only = inspect_streamed_chunk(event, tally, context.prompt_token_estimate);
      if (usage_only && !context.include_usage) continue;
    }
    if (!co_await sender.send(models::sse::wire_lines(data ? "data: " : ":", event.text))) {
      kLog.debug("Client disconnected mid-stream; aborting upstream",
                 {{"request_id", context.request_id}, {"model", context.model}});
      break;
    }
    if (done) break;
  }

  // Dropping the stream aborts the upstream request if it is still running.
  { [[maybe_unused]] auto upstream = std::move(execution.stream); }
  co_await finalize_stream_accounting(context, tally, last_chunk_at);
  sender.finish();
  token.release();
}

}  // namespace plovrek::server::routes::chat_completions::streaming
