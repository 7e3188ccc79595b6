#pragma once

#include <string>

#include "models/http_client/url.hpp"

namespace plovrek::models::http_client {

// Whether an environment proxy setting may apply to a request to `origin`, as curl reads them:
// http_proxy (or HTTP_PROXY) for http, https_proxy / HTTPS_PROXY for https, all_proxy /
// ALL_PROXY for both, unless no_proxy / NO_PROXY names the host ("*", the host itself or a
// domain it lies in). When in doubt it says yes: the exchange then goes through curl, which
// decides the same way it always has.
bool proxy_may_apply(const Origin& origin);

// The proxy variables read once, for a client that asks for every exchange: the environment of a
// running server does not change, and reading it costs four lookups a request.
class ProxySettings {
 public:
  static ProxySettings from_environment();
  // Settings under which a proxy may apply to every origin, so that every exchange goes through
  // curl (which still reads the real environment): the tests' way onto curl's road.
  static ProxySettings everywhere();
  // As proxy_may_apply() with the variables as they were read.
  bool may_apply(const Origin& origin) const;

 private:
  bool http_ = false;
  bool https_ = false;
  bool all_ = false;
  std::string no_proxy_;
};

}  // namespace plovrek::models::http_client
