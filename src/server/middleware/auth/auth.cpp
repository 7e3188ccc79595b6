/*
 * Decides from a request's head alone whether its caller may go on. Both layers take the same
 * path: the headers are reduced to at most one SHA-256 digest, the digest is looked up in a table
 * that is fixed at construction, and the outcome is either nothing, which lets the request
 * through, or a finished response. Each refusal is reported to the failure log before its response
 * is built. The layer with user ids also writes the caller into the request context.
 */
#include "server/middleware/auth/auth.hpp"

#include <openssl/crypto.h>

#include "config/secrets/resolve.hpp"
#include "server/middleware/auth/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server::middleware::auth {

namespace {

constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"message":"Invalid or missing authentication token",)"
    R"("type":"invalid_request_error","code":"invalid_api_key"}})";
constexpr std::string_view kRepeatedBody =
    R"({"error":{"message":"More than one authorization header",)"
    R"("type":"invalid_request_error","code":"invalid_api_key"}})";
constexpr std::string_view kScheme = "Bearer ";

// What a request presents: nothing usable, one well-formed token (its SHA-256 digest), or more
// than one `authorization` header, which is refused whatever they hold: an intermediary that
// picked the other one would have let a different caller through.
struct Presented {
  std::optional<std::string> digest;
  bool repeated = false;
};

// Keeps the raw value of the first match and reads on through all headers, so a second one is
// noticed even when the first is malformed. An absent header and an unusable value both give an
// empty result, which the layers answer with the same 401.
Presented presented(const http::Request& head) {
  std::optional<std::string_view> value;
  for (const auto& h : head.headers) {
    // The comparison is case-sensitive: a header counts only when its name is held in lower case.
    if (h.name != "authorization") continue;
    if (value) return Presented{.digest = std::nullopt, .repeated = true};
    value = h.value;
  }
  if (!value) return {};
  auto token = bearer_token(*value);
  if (!token) return {};
  return Presented{.digest = config::secrets::token_hash(*token)};
}

// The lookup orders by digest, so its timing tells nothing of the token; the confirmation of a
// found digest is constant-time all the same.
bool same_digest(std::string_view stored, std::string_view presented) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return stored.size() == presented.size() &&
         CRYPTO_memcmp(stored.data(), presented.data(), presented.size()) == 0;
}

http::Response refuse(FailureLog& failures) {
  failures.failed();
  return unauthorized_response();
}

http::Response refuse_repeated(FailureLog& failures) {
  failures.failed(FailureLog::Cause::RepeatedHeader);
  return http::Response::json(400, std::string(kRepeatedBody));
}

}  // namespace

http::Response unauthorized_response() {
  return http::Response::json(401, std::string(kUnauthorizedBody));
}

std::optional<std::string_view> bearer_token(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast matters where char is signed: byte 0xC3 would be negative there and pass as below
    // 0x7e; as 195 it is refused.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  // "Bearer abc" gives "abc" and "bearer abc" gives nothing. The result is a view into the
  // caller's value and must not outlive it.
  if (!value.starts_with(kScheme)) return std::nullopt;
  return value.substr(kScheme.size());
}

AuthLayer::AuthLayer(std::set<std::string> token_hashes, std::shared_ptr<FailureLog> failures)
    : token_hashes_(std::make_shared<const std::set<std::string>>(std::move(token_hashes))),
      failures_(std::move(failures)) {}

std::optional<http::Response> AuthLayer::check(const http::Request& head,
                                               http::RequestContext&) const {
  const auto [digest, repeated] = presented(head);
  if (repeated) return refuse_repeated(*failures_);
  if (digest) {
    auto found = token_hashes_->find(*digest);
    if (found != token_hashes_->end() && same_digest(*found, *digest)) return std::nullopt;
  }
  return refuse(*failures_);
}

HeadGuard AuthLayer::guard() const {
  // Copying the layer copies two shared pointers, so the guard stays valid after the layer it came
  // from is gone.
  return [layer = *this](const http::Request& head, http::RequestContext& context) {
    return layer.check(head, context);
  };
}

AuthLayerWithUserIds::AuthLayerWithUserIds(std::map<std::string, std::string> users,
                                           std::shared_ptr<FailureLog> failures)
    : users_(std::make_shared<const std::map<std::string, std::string>>(std::move(users))),
      failures_(std::move(failures)) {}

std::optional<http::Response> AuthLayerWithUserIds::check(const http::Request& head,
                                                          http::RequestContext& context) const {
  const auto [digest, repeated] = presented(head);
  if (repeated) return refuse_repeated(*failures_);
  if (!digest) return refuse(*failures_);
  auto found = users_->find(*digest);
  if (found == users_->end() || !same_digest(found->first, *digest)) return refuse(*failures_);
  const std::string& user_id = found->second;
  // Set only after the digest is confirmed, so a refused request leaves the context's user
  // untouched.
  context.user = AuthenticatedUser{user_id};
  kLog.info("Authenticated request from user: " + user_id, {{"user_id", user_id}});
  return std::nullopt;
}

HeadGuard AuthLayerWithUserIds::guard() const {
  return [layer = *this](const http::Request& head, http::RequestContext& context) {
    return layer.check(head, context);
  };
}

}  // namespace plovrek::server::middleware::auth
