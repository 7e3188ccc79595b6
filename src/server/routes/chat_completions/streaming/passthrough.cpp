/*
 * Opens the upstream stream for a request and later turns it into the client's event-stream
 * response. open_stream waits for the first event, so a failure up to then comes back as an error
 * value while no answer has been started. stream_answer takes the opened stream out of the
 * exchange, queues the first event in a new channel, gives the forwarding to a detached task and
 * returns a response that reads from the channel's other end.
 */
#include "server/routes/chat_completions/streaming/passthrough.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <chrono>

#include "chat/estimates.hpp"
#include "metrics/collectors.hpp"
#include "routing/strategies/router.hpp"
#include "server/routes/chat_completions/streaming/forward.hpp"
#include "server/routes/chat_completions/streaming/log.hpp"
#include "server/routes/chat_completions/upstream_body.hpp"
#include "server/routes/chat_completions/usage_member.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

namespace asio = boost::asio;
namespace collectors = plovrek::metrics::collectors;
using models::UpstreamCallError;
using Clock = std::chrono::steady_clock;

// Caps rather than wraps: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturate_u32(std::uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

}  // namespace

asio::awaitable<std::expected<OpenedStream, UpstreamCallError>> open_stream(Exchange& x) {
  const std::uint32_t prompt_token_estimate =
      saturate_u32(chat::estimate_messages_tokens(x.routed.messages) +
                   chat::estimate_request_extra_tokens(x.routed.extra));
  const auto started_at = Clock::now();
  // Starts out as the failure, so that a state without a router or a model caller falls through to
  // the error return below.
  models::StreamedOutcome opened = std::unexpected(
      UpstreamCallError::model_call_failed("no strategy router or model caller configured"));
  if (x.state.strategy_router && x.state.model_caller) {
    opened = co_await x.state.strategy_router->execute_stream(
        x.decision.action, x.state.model_caller, upstream_body(x));
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  const auto first_chunk_at = Clock::now();
  OpenedStream stream{std::move(*opened),
                      started_at,
                      first_chunk_at,
                      prompt_token_estimate,
                      asks_for_usage(x.routed.extra),
                      {}};
  // Kept in the stream because stream_answer is no coroutine and cannot ask for its executor
  // itself.
  stream.executor = co_await asio::this_coro::executor;
  const models::StreamedExecution& execution = stream.execution;
  collectors::observe_model_ttft(execution.model, execution.ttft_seconds);
  kLog.info("Streaming passthrough started",
            {{"request_id", x.request_id},
             {"model", execution.model},
             {"was_fallback", execution.was_fallback ? "true" : "false"},
             {"ttft_seconds", fmt::format("{}", execution.ttft_seconds)}});
  co_return stream;
}

// Needs x.streamed to hold an opened stream, and empties it before returning, so it can run only
// once per opened stream.
http::Response stream_answer(Exchange& x) {
  OpenedStream& stream = *x.streamed;
  auto [sender, receiver] = http::make_chunk_channel(stream.executor, http::kDefaultChunkCapacity);
  // Built before the forwarding, since it reads the model name from the execution that the next
  // statement moves away.
  StreamAccountingContext context{x.shared_state,
                                  x.request_id,
                                  x.user_id,
                                  x.decision_name,
                                  stream.execution.model,
                                  stream.started_at,
                                  stream.first_chunk_at,
                                  x.request_cost.routing_cost,
                                  stream.prompt_token_estimate,
                                  stream.include_usage};
  StreamForwarding forwarding(std::move(stream.execution), std::move(context));
  // The first event is queued before the answer leaves, so that it goes out in one write with
  // its head; the rest of its upstream read follows in the next one.
  std::string opening = forwarding.take_opening();
  // Empty when the first event is a usage chunk the client did not ask for; nothing is queued
  // then.
  if (!opening.empty()) {
    [[maybe_unused]] const bool queued = sender.try_send(opening);
    assert(queued && "a new channel has room");
  }
  TaskTracker::Token token;
  // Taken before the task is spawned, so the tracker knows of the stream from its start; without a
  // tracker the token stays a default one.
  if (x.context.background_tasks) token = x.context.background_tasks->track();
  // The forwarding outlives the handler's run and the spans it leaves; it keeps the ones it
  // started in, so that its lines still name their request.
  spawn_stream_forwarding(utils::log::with_current_spans(stream.executor), std::move(forwarding),
                          std::move(sender), std::move(token));
  // `stream` refers into this optional, so the reset has to come after its last use, the executor
  // passed to the spawn above.
  x.streamed.reset();

  http::Headers headers;
  headers.push_back({"content-type", "text/event-stream"});
  headers.push_back({"cache-control", "no-cache"});
  // Tells an nginx proxy in front not to buffer the response, which would hold events back from
  // the client.
  headers.push_back({"x-accel-buffering", "no"});
  return http::Response::stream(200, std::move(headers),
                                http::StreamBody{std::move(receiver), std::nullopt});
}

}  // namespace plovrek::server::routes::chat_completions::streaming
