/*
 * Translates between HTTP/2 header fields and the request and response types the handlers use. For
 * a request, the session calls add_request_field once per field, keeping the authority aside, and
 * then finish_request_head. For an answer, response_header_block builds the strings that the
 * session points nghttp2 at.
 */
#include "server/http2/header_mapping.hpp"

#include <string>

#include "server/http/date.hpp"

namespace plovrek::server::http2 {

bool is_connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

void add_request_field(http::Request& request, std::string& authority, std::string_view name,
                       std::string_view value) {
  if (name.starts_with(':')) {
    if (name == ":method") {
      request.method = std::string(value);
    } else if (name == ":path") {
      std::tie(request.path, request.query) = http::split_target(value);
    } else if (name == ":authority") {
      authority = std::string(value);
    }
    // Unknown pseudo-headers return here too, so no name starting with a colon reaches
    // request.headers.
    return;
  }
  // The session lets blanks at the ends of a value through; like HTTP/1.1's optional white space
  // around a field value, they are not part of it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  request.headers.push_back({std::string(name), std::string(value)});
}

void finish_request_head(http::Request& request, std::string authority) {
  // A host field sent by the client wins over the authority.
  if (authority.empty() || request.header("host")) return;
  request.headers.insert(request.headers.begin(), {"host", std::move(authority)});
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

http::Headers response_header_block(const http::Response& response) {
  http::Headers block;
  block.reserve(response.headers.size() + 3);
  block.push_back({":status", std::to_string(response.status)});
  for (const auto& h : response.headers) {
    auto name = http::lower_ascii(h.name);
    // A handler's own content-length could disagree with the body, so the value is computed from
    // the body below.
    if (is_connection_specific(name) || name == "content-length") continue;
    block.push_back({std::move(name), h.value});
  }
  block.push_back({"date", http::http_date_now()});
  // A streamed body has no size known in advance, so it gets no length; an empty string with
  // status 200 gives content-length 0, with 204 none.
  if (const auto* fixed = std::get_if<std::string>(&response.body);
      fixed && status_has_body(response.status)) {
    block.push_back({"content-length", std::to_string(fixed->size())});
  }
  return block;
}

}  // namespace plovrek::server::http2
