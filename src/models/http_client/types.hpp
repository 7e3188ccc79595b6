#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovrek::models::http_client {

// The most bytes read from an upstream for one whole answer (a buffered call, an error body, a
// reply to a stream request that is not an event stream). The same as the cap on a client's
// request body (kMaxRequestBodyBytes of the server), so that an answer costs no more memory than
// a request may. Event streams are bounded per event by their parser instead.
inline constexpr std::size_t kMaxUpstreamAnswerBytes = std::size_t{32} * 1024 * 1024;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given; secrets may stand here (they are never logged or shown).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Status and headers of the final (non-1xx) answer. Header names are lower case.
struct ResponseHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header with this lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    Timeout,    // no head within the time-out given to read_head
    Transport,  // connection, TLS, protocol or read failure: `text` says which
                // (transport_errors.hpp words it as curl does)
    Cancelled,  // the awaiting operation was cancelled
    TooLarge,   // the body passed the cap given to read_all; the transfer was aborted
  };
  Kind kind = Kind::Transport;
  std::string text;
};

// A body chunk, nothing at the end of the body, or the failure.
using ChunkRead = std::expected<std::optional<std::string>, HttpError>;

}  // namespace plovrek::models::http_client
