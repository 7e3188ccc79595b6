/*
 * Gathers the metrics registry, encodes it as text and wraps the result in a response; an
 * exception on the way becomes a logged 500 instead.
 */
#include "server/routes/metrics/handler.hpp"

#include <fmt/format.h>

#include <exception>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace plovrek::server::routes::metrics {

namespace {

inline const utils::log::Logger kLog{"plovrek::server::routes::metrics"};

}  // namespace

std::string to_valid_utf8(std::string_view bytes) { return utils::to_valid_utf8(bytes); }

http::Response metrics_response(std::string text) {
  // The repair covers the whole encoded text, so stray bytes in a label value cannot make the body
  // invalid UTF-8.
  return http::Response::with_body(200, plovrek::metrics::kTextContentType, to_valid_utf8(text));
}

http::Response metrics_failure_response(std::string_view reason) {
  kLog.error(fmt::format("Failed to encode metrics: {}", reason));
  // The reason goes to the log alone; the body is a line the text format treats as a comment.
  return http::Response::with_body(500, plovrek::metrics::kTextContentType,
                                   "# Error encoding metrics\n");
}

boost::asio::awaitable<http::Response> handle_metrics() {
  try {
    auto families = plovrek::metrics::REGISTRY().gather();
    std::string text;
    plovrek::metrics::encode_text(families, text);
    co_return metrics_response(std::move(text));
  } catch (const std::exception& e) {
    co_return metrics_failure_response(e.what());
  }
}

}  // namespace plovrek::server::routes::metrics
