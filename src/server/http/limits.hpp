#pragma once

#include <cstddef>
#include <string_view>

namespace plovrek::server::http {

// Largest request body taken, over every protocol. Chat bodies with long histories or images
// run to megabytes, so the limit is generous, but one request cannot exhaust memory.
inline constexpr std::size_t kMaxRequestBodyBytes = 32u * 1024u * 1024u;

// Largest HTTP/1.1 request head, and the head and the trailer of a chunked body together.
inline constexpr std::size_t kMaxRequestHeadBytes = 64u * 1024u;

inline constexpr std::string_view kBodyTooLargeJson =
    R"({"error":{"message":"Request body too large: the limit is 33554432 bytes","type":"invalid_request_error"}})";

}  // namespace plovrek::server::http
