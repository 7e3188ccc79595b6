#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace plovrek::server::http2 {

// Headers that belong to one HTTP/1.1 hop and are forbidden in HTTP/2 (RFC 9113 section 8.2.2).
bool is_connection_specific(std::string_view lower_name);

// Adds one received header field to the request: `:method` and `:path` (split into path and raw
// query) fill those members, `:authority` goes to `authority`, the other pseudo-headers are
// dropped, every other field is kept as received (nghttp2 has already checked that it is lower
// case and valid), its value trimmed of blanks (space and tab) at both ends.
void add_request_field(http::Request& request, std::string& authority, std::string_view name,
                       std::string_view value);

// Once the head is complete: a request without a `host` field gets one from `:authority`, first
// (where pseudo-headers arrive), so handlers see what an HTTP/1.1 request carries.
void finish_request_head(http::Request& request, std::string authority);

// The header block of an answer: `:status`, the handler's headers lower-cased minus the
// connection-specific ones and any `content-length`, then `date`, and `content-length` for a
// fixed body of a status that has one.
http::Headers response_header_block(const http::Response& response);

// Whether an answer of this status carries a body.
bool status_has_body(unsigned status);

}  // namespace plovrek::server::http2
