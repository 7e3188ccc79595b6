#include "server/routes/metrics/handler.hpp"

#include <fmt/format.h>

#include <exception>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::metrics {

namespace {

inline const utils::log::Logger kLog{"plovrek::server::routes::metrics"};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or of its maximal invalid prefix as a negative
// number (at least 1 byte).
int sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char c = byte(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return need + 1;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += -n;
    }
  }
  return out;
}

http::Response metrics_response(std::string text) {
  return http::Response::with_body(200, plovrek::metrics::kTextContentType, to_valid_utf8(text));
}

http::Response metrics_failure_response(std::string_view reason) {
  kLog.error(fmt::format("Failed to encode metrics: {}", reason));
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
