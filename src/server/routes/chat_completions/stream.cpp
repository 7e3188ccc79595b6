/*
 * Tries to open the upstream's stream and sorts the result into four ways on. An open stream is
 * kept in x.streamed, and a failure other than missing streaming support ends the road through
 * fail_call. A whole answer given instead becomes x.result, and otherwise the body is rewritten
 * for the buffered call that follows.
 */
#include <chrono>

#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming/passthrough.hpp"
#include "server/routes/chat_completions/streaming_support.hpp"

namespace plovrek::server::routes::chat_completions {

boost::asio::awaitable<Finished> stream(Exchange& x) {
  // Taken before the open, so that a failure or a whole answer is timed from the start of the
  // call.
  const auto start = std::chrono::steady_clock::now();
  auto opened = co_await streaming::open_stream(x);
  if (opened) {
    x.streamed = std::move(*opened);
    count_fallback(x, x.streamed->execution.model, x.streamed->execution.was_fallback);
    co_return std::nullopt;
  }
  const models::UpstreamCallError& error = opened.error();
  if (error.kind() != models::UpstreamCallError::Kind::StreamingUnsupported) {
    co_return fail_call(x, error, start);
  }
  // From here on the client's events are replayed from a buffered answer, so later steps must not
  // expect an upstream stream.
  x.passthrough = false;
  const std::string reason = error.to_string();
  kRouteLog.debug("Streaming passthrough unavailable; degrading to buffered replay",
                  {{"request_id", x.request_id}, {"reason", reason}});
  // The model answered whole instead of streaming: that answer is replayed, not asked again.
  if (const auto& instead = error.answer_instead()) {
    // The answer counts as a fallback when its model differs from the routed one: routed to A and
    // answered by B sets the flag.
    x.result = routing::strategies::StrategyExecutionResult{instead->model, instead->answer,
                                                            instead->model != x.model, 0};
    count_fallback(x, x.result->model, x.result->was_fallback);
    // The answer is in hand, so this step gives up its hold on the request body.
    x.upstream.reset();
    x.model_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return std::nullopt;
  }
  // Attempts may still hold the body: a changed copy replaces it.
  nlohmann::json value = *x.upstream->value();
  // Done on the copy before it is wrapped, so the buffered call does not ask for a stream again.
  make_payload_non_streaming(value);
  x.upstream = models::UpstreamBody::from_value(std::move(value));
  co_return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
