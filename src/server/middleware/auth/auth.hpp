#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/http/request.hpp"
#include "server/http/request_context.hpp"
#include "server/http/response.hpp"
#include "server/middleware/auth/failure_log.hpp"
#include "server/router.hpp"

namespace plovrek::server::middleware::auth {

// The one answer to every failed authentication: 401, `content-type: application/json` and a
// fixed body; never a `www-authenticate` header. A request with more than one `authorization`
// header is not examined: it gets 400 with a fixed body of the same shape.
http::Response unauthorized_response();

// The token of an `authorization` value: everything after "Bearer ", byte for byte and possibly
// empty. Nothing when the scheme is not exactly "Bearer " or a byte is neither visible ASCII nor a
// tab.
std::optional<std::string_view> bearer_token(std::string_view value);

// Accepts the inline tokens of the configuration; attaches nothing to the request.
class AuthLayer {
 public:
  // `token_hashes`: SHA-256 digests of the accepted tokens, as `config::secrets::token_hash`
  // gives them. `failures` writes the warnings of refused requests.
  explicit AuthLayer(std::set<std::string> token_hashes,
                     std::shared_ptr<FailureLog> failures = std::make_shared<FailureLog>());

  // Nothing when the request may go on, else the 401.
  std::optional<http::Response> check(const http::Request& head,
                                      http::RequestContext& context) const;
  // The check as the router's head guard (sharing the digests).
  HeadGuard guard() const;

 private:
  std::shared_ptr<const std::set<std::string>> token_hashes_;
  std::shared_ptr<FailureLog> failures_;
};

// Accepts the tokens of the tokens file and attaches the caller's `AuthenticatedUser`.
class AuthLayerWithUserIds {
 public:
  // `users`: SHA-256 digest of each token to its user id.
  explicit AuthLayerWithUserIds(
      std::map<std::string, std::string> users,
      std::shared_ptr<FailureLog> failures = std::make_shared<FailureLog>());

  std::optional<http::Response> check(const http::Request& head,
                                      http::RequestContext& context) const;
  HeadGuard guard() const;

 private:
  std::shared_ptr<const std::map<std::string, std::string>> users_;
  std::shared_ptr<FailureLog> failures_;
};

}  // namespace plovrek::server::middleware::auth
