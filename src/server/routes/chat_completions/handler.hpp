#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"

namespace plovrek::server::routes::chat_completions {

// POST /v1/chat/completions: quota, decoding, signals, decision, plugins, context window, model
// call, accounting and the answer. Every failure is an HTTP answer with a JSON error body.
boost::asio::awaitable<http::Response> handle_chat_completions(
    std::shared_ptr<const AppState> state, http::Request request, http::RequestContext context);
boost::asio::awaitable<http::Response> handle_chat_completions(AppState state,
                                                               http::Request request,
                                                               http::RequestContext context);

}  // namespace plovrek::server::routes::chat_completions
