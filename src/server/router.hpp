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
  // The route's own check of the head, after the authentication layer; unset: none.
  HeadGuard before_body;
  // Gets requests whose body failed to read, with `body_error` set; for other routes such a
  // request is answered with an empty 400 by the connection.
  bool answers_body_errors = false;
  // Opens an upstream socket while it runs: its requests leave part of the descriptor budget to
  // the other routes' (see http/request_lease.hpp).
  bool calls_upstream = false;
};

// What a request head is refused with, before its body is read.
struct HeadRefusal {
  http::Response response;  // 404, 405, the authentication layer's 401 or the route's refusal
  // Refused by the authentication layer: an HTTP/1.1 connection closes after the answer, since
  // the unread body would otherwise be taken for the next request.
  bool unauthenticated = false;
};

// Exact method and path matching; built once per server start and read-only afterwards.
class Router {
 public:
  void add(std::string method, std::string path, Handler handler, bool behind_auth = false,
           HeadGuard before_body = {}, bool answers_body_errors = false,
           bool calls_upstream = false);
  // Appends the other router's routes after these.
  void merge(Router other);
  // Installs the check that every route marked behind_auth passes before its body is read.
  void guard_routes_behind_auth(HeadGuard guard);

  // The route for a method and path (without the query), or the answer when there is none:
  // 404 with an empty body for an unknown path, 405 with `allow` for a known path.
  std::variant<const Route*, http::Response> find(std::string_view method,
                                                  std::string_view path) const;

  // Every protocol calls this once a request head is parsed (the body not yet read): the route
  // to run, or the refusal to send instead. On a path served behind the authentication layer the
  // layer runs first, before the method is looked at, and may fill `context.user`; other paths
  // never pass through it. The route's own guard runs last.
  std::variant<const Route*, HeadRefusal> admit_head(const http::Request& head,
                                                     http::RequestContext& context) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  HeadGuard auth_guard_;
};

}  // namespace plovrek::server
