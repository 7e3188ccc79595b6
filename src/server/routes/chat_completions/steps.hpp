#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "models/caller/upstream_call_error.hpp"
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

// The upstream's stream opened for passing through, which the road's last steps answer with. When
// the strategy or model cannot stream, the road goes on with the buffered call, replayed to the
// client, or with the whole answer the model gave instead of a stream.
boost::asio::awaitable<Finished> stream(Exchange& exchange);

// The buffered call through the decision's strategy, unless the stream step holds the stream or
// the answer given instead.
boost::asio::awaitable<Finished> call_model(Exchange& exchange);

// Counts an answer from a model other than the one routed to (the strategy fell back), streamed
// or buffered alike.
void count_fallback(const Exchange& exchange, const std::string& answering_model,
                    bool was_fallback);

// A failed upstream call, streamed or buffered: 499 when the client left first (`started` is when
// the call began), else the model's failure, logged, counted and answered.
Finished fail_call(Exchange& exchange, const models::UpstreamCallError& error,
                   std::chrono::steady_clock::time_point started);

// The usage of the upstream's answer, then the response hooks over it; over the request alone
// when the stream passes through, since no answer text exists yet.
boost::asio::awaitable<void> run_response_hooks(Exchange& exchange);

// Tokens, cost, metrics, the usage record and the time-per-token update of the answered call. A
// stream is accounted when it is over; here it gets the routing cost and the prompt estimate its
// head tells.
boost::asio::awaitable<void> account(Exchange& exchange);

// The answer the client gets: the chat completion as the upstream sent it and the hooks left it,
// named after the answering model, as JSON or replayed as events to a stream request; or the
// upstream's stream passed on as it arrives. With the cost headers and the plugins' response
// headers when it is a 200.
http::Response respond(Exchange& exchange);

}  // namespace plovrek::server::routes::chat_completions
