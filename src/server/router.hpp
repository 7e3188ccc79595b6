#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"

namespace plovrek::server {

// A route's handler. It answers every request itself; failures are responses too.
using Handler =
    std::function<boost::asio::awaitable<http::Response>(http::Request, http::RequestContext)>;

// Runs when a request's head is complete, before its body is read; a response refuses the
// request (the body is then never read). It may fill the context (the authenticated user).
using HeadGuard =
    std::function<std::optional<http::Response>(const http::Request& head, http::RequestContext&)>;

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  bool behind_auth = false;  // covered by the bearer-token layer when one is installed
};

// Exact method and path matching; built once per server start and read-only afterwards.
class Router {
 public:
  void add(std::string method, std::string path, Handler handler, bool behind_auth = false);
  // Appends the other router's routes after these.
  void merge(Router other);
  // Installs the check that every route marked behind_auth passes before its body is read.
  void guard_routes_behind_auth(HeadGuard guard);

  // The route for a method and path (without the query), or the answer when there is none:
  // 404 with an empty body for an unknown path, 405 with `allow` for a known path.
  std::variant<const Route*, http::Response> find(std::string_view method,
                                                  std::string_view path) const;

  // The head check of a found route: a refusal, or nothing when the request may go on.
  std::optional<http::Response> check_head(const Route& route, const http::Request& head,
                                           http::RequestContext& context) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  HeadGuard auth_guard_;
};

}  // namespace plovrek::server
