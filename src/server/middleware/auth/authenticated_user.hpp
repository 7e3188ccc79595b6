#pragma once

#include <string>

namespace plovrek::server::middleware::auth {

// The caller's user id, attached to a request only by the authentication layer with user ids.
struct AuthenticatedUser {
  std::string user_id;
  friend bool operator==(const AuthenticatedUser&, const AuthenticatedUser&) = default;
};

}  // namespace plovrek::server::middleware::auth
