/*
 * Builds responses and looks up their headers. The static makers differ only in which members they
 * fill; json goes through with_body, and body_too_large_response through json, so both get their
 * content-type there.
 */
#include "server/http/response.hpp"

#include <boost/beast/core/string.hpp>

#include "server/http/limits.hpp"

namespace plovrek::server::http {

Response Response::empty(unsigned status) {
  // The body stays the variant's first alternative, an empty string, so is_stream() is false.
  Response r;
  r.status = status;
  return r;
}

Response Response::with_body(unsigned status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

Response Response::stream(unsigned status, Headers headers, StreamBody body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Response& Response::add_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    // The view points into the stored header, so it must not outlive this response or a change to
    // its headers.
    if (boost::beast::iequals(h.name, lower_name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response body_too_large_response() { return Response::json(413, std::string(kBodyTooLargeJson)); }

}  // namespace plovrek::server::http
