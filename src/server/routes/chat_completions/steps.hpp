#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "server/http/response.hpp"
#include "server/routes/chat_completions/exchange.hpp"

// The steps of the chat road, in the order the handler runs them. A step that ends the road
// returns the answer the client gets; an empty result lets the road go on.
namespace plovrek::server::routes::chat_completions {

using Finished = std::optional<http::Response>;

// The user's quota, before anything of the body is looked at: 429 when it is spent.
Finished admit(Exchange& exchange);

// The body as a chat request (400 or 413 when it is not one), the texts the signals read and
// the request id. A large body is parsed on the blocking pool.
boost::asio::awaitable<Finished> decode(Exchange& exchange);

// Every configured signal over the request's texts.
boost::asio::awaitable<void> evaluate_signals(Exchange& exchange);

// The routing decision over the signals and the context-window fit, with its metrics and log
// line; 500 when there is none.
Finished decide(Exchange& exchange);

// The decision's plugins and their request hooks; a blocked request or a semantic-cache hit is
// answered here.
boost::asio::awaitable<Finished> run_request_hooks(Exchange& exchange);

// The request as the plugins left it, sent to the configured model that serves the decision and
// fits the request's context.
Finished route(Exchange& exchange);

// The routed model's overflow strategy applied when the request exceeds its window, and the
// token-limit member the upstream prefers.
Finished fit(Exchange& exchange);

// Whether the upstream stream is passed through, and the upstream body with reasoning fields.
Finished build_upstream_body(Exchange& exchange);

// The streamed passthrough; empty when the strategy or model cannot stream, and the road goes on
// with the buffered call, replayed to the client, or with the whole answer the model gave instead
// of a stream.
boost::asio::awaitable<Finished> stream(Exchange& exchange);

// The buffered call through the decision's strategy, unless the stream step holds the answer.
boost::asio::awaitable<Finished> call_model(Exchange& exchange);

// The usage of the upstream's answer, then the response hooks over it.
boost::asio::awaitable<void> run_response_hooks(Exchange& exchange);

// Tokens, cost, metrics, the usage record and the time-per-token update of the answered call.
boost::asio::awaitable<void> account(Exchange& exchange);

// The answer the client gets: the chat completion as the upstream sent it and the hooks left it,
// named after the answering model, as JSON or replayed as events to a stream request.
http::Response respond(Exchange& exchange);

}  // namespace plovrek::server::routes::chat_completions
