#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"
#include "server/router.hpp"
#include "server/routes/usage_window.hpp"
#include "usage/shared_db.hpp"
#include "usage/store.hpp"

// GET /v1/usage: the calling user's usage for a window of time, with the quota state of the
// current period. Lifetime and period figures come from the usage store, day windows from the
// daily rows of the usage database.
namespace plovrek::server::routes::usage {

// The error envelope as a generic value (members sorted): "internal_error" type and code for
// 5xx, "invalid_request_error" without code otherwise.
http::Response error_response(unsigned status, std::string message);

// What the handler reads: the store, the database when persistence is on, and the pool its
// database work runs on (the current run time's blocking pool when null).
struct UsageRouteState {
  std::shared_ptr<plovrek::usage::UsageStore> store;
  std::optional<plovrek::usage::SharedUsageDb> db;
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// Takes its arguments by value: the coroutine owns what it reads.
boost::asio::awaitable<http::Response> handle_usage(UsageRouteState state, http::Request request,
                                                    http::RequestContext context);

// The route's handler, for `router.add("GET", "/v1/usage", ..., /*behind_auth=*/true)`.
Handler make_usage_handler(UsageRouteState state);

}  // namespace plovrek::server::routes::usage
