#pragma once

#include "models/http_client/url.hpp"

namespace plovrek::models::http_client {

// Whether an environment proxy setting may apply to a request to `origin`, as curl reads them:
// http_proxy (or HTTP_PROXY) for http, https_proxy / HTTPS_PROXY for https, all_proxy /
// ALL_PROXY for both, unless no_proxy / NO_PROXY names the host ("*", the host itself or a
// domain it lies in). When in doubt it says yes: the exchange then goes through curl, which
// decides the same way it always has.
bool proxy_may_apply(const Origin& origin);

}  // namespace plovrek::models::http_client
