#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "models/caller/upstream_call_error.hpp"
#include "server/http/response.hpp"
#include "server/routes/chat_completions/exchange.hpp"
#include "server/routes/chat_completions/streaming/opened_stream.hpp"

// How a passed-through stream's body flows; the road around it (failure, hooks, accounting,
// headers, counting) is the buffered answer's.
namespace plovrek::server::routes::chat_completions::streaming {

// Opens the upstream stream of the exchange's upstream body through its decision's strategy; on
// the first event, counts the time to it (and a fallback) and logs that the stream started.
// Fails with the strategy's error: StreamingUnsupported when the strategy or the model cannot
// stream (with the whole answer when the model gave one in place of a stream).
boost::asio::awaitable<std::expected<OpenedStream, models::UpstreamCallError>> open_stream(
    Exchange& exchange);

// The answer that passes the exchange's opened stream on as it arrives: the event-stream head,
// with the first event queued to leave in the same write, and a detached forwarding task
// (registered with the request's tracker when there is one) that feeds the body and accounts the
// stream once it is over. Takes the stream from the exchange.
http::Response stream_answer(Exchange& exchange);

}  // namespace plovrek::server::routes::chat_completions::streaming
