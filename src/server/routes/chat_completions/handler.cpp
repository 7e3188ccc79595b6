#include "server/routes/chat_completions/handler.hpp"

#include "metrics/collectors.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "utils/log_span.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

namespace asio = boost::asio;

// Counts the request in the active-requests gauge while its road runs, whatever the exit.
struct ActiveRequest {
  ActiveRequest() { plovrek::metrics::collectors::increment_active_connections(); }
  ~ActiveRequest() { plovrek::metrics::collectors::decrement_active_connections(); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;
};

// The road of one request; runs with the exchange's spans current, which its steps enter spans
// into.
asio::awaitable<http::Response> run_chat_completion(Exchange x) {
  ActiveRequest active;
  if (auto done = admit(x)) co_return std::move(*done);
  if (auto done = co_await decode(x)) co_return std::move(*done);
  co_await evaluate_signals(x);
  if (auto done = decide(x)) co_return std::move(*done);
  if (auto done = co_await run_request_hooks(x)) co_return std::move(*done);
  if (auto done = route(x)) co_return std::move(*done);
  if (auto done = fit(x)) co_return std::move(*done);
  if (auto done = build_upstream_body(x)) co_return std::move(*done);
  if (x.passthrough) {
    if (auto done = co_await stream(x)) co_return std::move(*done);
  }
  if (auto done = co_await call_model(x)) co_return std::move(*done);
  co_await run_response_hooks(x);
  co_await account(x);
  co_return respond(x);
}

}  // namespace

asio::awaitable<http::Response> handle_chat_completions(std::shared_ptr<const AppState> state,
                                                        http::Request request,
                                                        http::RequestContext context) {
  // A worker interleaves many requests, so the run's spans travel with its executor, not a thread.
  auto spans = std::make_shared<utils::log::SpanStack>();
  auto run = run_chat_completion(
      Exchange(std::move(state), std::move(request), std::move(context), spans));
  co_return co_await utils::log::run_with_spans(std::move(spans), std::move(run));
}

asio::awaitable<http::Response> handle_chat_completions(AppState state, http::Request request,
                                                        http::RequestContext context) {
  return handle_chat_completions(std::make_shared<const AppState>(std::move(state)),
                                 std::move(request), std::move(context));
}

}  // namespace plovrek::server::routes::chat_completions
