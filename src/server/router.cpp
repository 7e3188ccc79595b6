/*
 * Holds the route table and decides what a request head leads to. Lookups scan the routes in the
 * order they were added, so of two with the same method and path the first wins. Admission runs
 * the authentication guard, then the lookup, then the route's own guard, and stops at the first
 * refusal.
 */
#include "server/router.hpp"

#include <algorithm>

namespace plovrek::server {

void Router::add(std::string method, std::string path, Handler handler, bool behind_auth,
                 HeadGuard before_body, bool answers_body_errors, bool calls_upstream) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), behind_auth,
                          std::move(before_body), answers_body_errors, calls_upstream});
}

void Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  // A guard already installed here is kept; the other router's is taken over only when this one
  // has none.
  if (!auth_guard_) auth_guard_ = std::move(other.auth_guard_);
}

void Router::guard_routes_behind_auth(HeadGuard guard) { auth_guard_ = std::move(guard); }

std::variant<const Route*, http::Response> Router::find(std::string_view method,
                                                        std::string_view path) const {
  std::string allow;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    // The pointer refers into routes_, so adding or merging routes afterwards may invalidate it.
    if (r.method == method) return &r;
    if (allow.find(r.method) == std::string::npos) {
      if (!allow.empty()) allow += ", ";
      allow += r.method;
    }
  }
  if (allow.empty()) return http::Response::empty(404);
  // With GET and POST routes on the path, a DELETE gets "allow: GET, POST".
  auto response = http::Response::empty(405);
  response.add_header("allow", std::move(allow));
  return response;
}

std::variant<const Route*, HeadRefusal> Router::admit_head(const http::Request& head,
                                                           http::RequestContext& context) const {
  if (auth_guard_) {
    // One marked route puts its whole path behind the guard, whatever the method.
    const bool guarded = std::ranges::any_of(
        routes_, [&](const Route& r) { return r.behind_auth && r.path == head.path; });
    if (guarded) {
      if (auto refusal = auth_guard_(head, context)) {
        return HeadRefusal{std::move(*refusal), /*unauthenticated=*/true};
      }
    }
  }
  auto found = find(head.method, head.path);
  if (auto* route = std::get_if<const Route*>(&found)) {
    if ((*route)->before_body) {
      if (auto refusal = (*route)->before_body(head, context))
        return HeadRefusal{std::move(*refusal)};
    }
    return *route;
  }
  return HeadRefusal{std::move(std::get<http::Response>(found))};
}

}  // namespace plovrek::server
