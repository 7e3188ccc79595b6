#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/body_channel.hpp"
#include "server/http/request.hpp"

namespace plovrek::server::http {

// A body produced chunk by chunk (server-sent events). With `keep_alive` set, the connection
// sends the comment ":\n\n" whenever that long passed without a chunk.
struct StreamBody {
  ChunkReceiver chunks;
  std::optional<std::chrono::steady_clock::duration> keep_alive;
};

inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// A response as every protocol writes it. The connection adds the framing headers
// (content-length or chunked transfer, connection) itself; header names are sent lower case.
struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, StreamBody> body;

  static Response empty(unsigned status);
  static Response with_body(unsigned status, std::string_view content_type, std::string body);
  static Response json(unsigned status, std::string body);
  static Response stream(unsigned status, Headers headers, StreamBody body);

  // Appends a header (duplicates are kept, in order).
  Response& add_header(std::string name, std::string value);
  // The first value of a header, by lower-case name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  bool is_stream() const { return std::holds_alternative<StreamBody>(body); }
};

// 413 with the invalid-request envelope, for a body beyond kMaxRequestBodyBytes.
Response body_too_large_response();

}  // namespace plovrek::server::http
