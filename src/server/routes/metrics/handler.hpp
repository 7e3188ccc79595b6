#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "server/http/response.hpp"

namespace plovrek::server::routes::metrics {

// GET /metrics: every registered metric in the Prometheus text format. Never authenticated.
boost::asio::awaitable<http::Response> handle_metrics();

// The answers for an encoded exposition and for a failed encoding (logged).
http::Response metrics_response(std::string text);
http::Response metrics_failure_response(std::string_view reason);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view bytes);

}  // namespace plovrek::server::routes::metrics
