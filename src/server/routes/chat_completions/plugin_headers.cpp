/*
 * Carries headers across the plugin boundary in both directions, with names lowered each way so
 * that lookups and overrides do not depend on case. A header that fails its check is left out
 * whole, never trimmed or escaped.
 */
#include "server/routes/chat_completions/plugin_headers.hpp"

#include <algorithm>

#include "server/cost/log.hpp"
#include "server/http/header_values.hpp"

namespace plovrek::server::routes::chat_completions {

routing::plugins::HeaderMap plugin_request_headers(const http::Headers& headers) {
  routing::plugins::HeaderMap map;
  for (const auto& h : headers) {
    // The cast matters where `char` is signed, as bytes above 127 would otherwise compare as
    // negative. An empty value passes.
    bool visible = std::ranges::all_of(h.value, [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 32 && c <= 126);
    });
    if (visible) map[http::lower_ascii(h.name)] = h.value;
  }
  return map;
}

void apply_response_header_mutations(
    http::Headers& headers, const std::unordered_map<std::string, std::string>& plugin_headers) {
  // Each header is judged by itself, so a bad one does not keep the others from being set.
  for (const auto& [name, value] : plugin_headers) {
    if (!http::is_valid_header_name(name)) {
      cost::kCostLog.warn("Invalid header name in response_headers; skipping",
                          {{"header_name", name}});
      continue;
    }
    if (!http::is_valid_header_value(value)) {
      cost::kCostLog.warn("Invalid header value in response_headers; skipping",
                          {{"header_name", name}, {"header_value", value}});
      continue;
    }
    http::set_header(headers, http::lower_ascii(name), value);
  }
}

}  // namespace plovrek::server::routes::chat_completions
