#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/caller/upstream_call_error.hpp"
#include "models/client/non_streaming_memo.hpp"
#include "models/http_client/http_client.hpp"
#include "utils/secret.hpp"

namespace plovrek::models::client {

// Why a stream could not be opened.
struct SseOpenTimeout {
  std::uint64_t timeout_ms = 0;
};
struct SseOpenTransport {
  std::string text;        // the HTTP client's error text
  bool too_large = false;  // an answer past the answer cap, not a broken connection
};
struct SseOpenStatus {
  std::uint16_t status = 0;
  // The first 2000 characters of the body, invalid UTF-8 replaced, credentials redacted.
  std::string body_text;
  bool context_length = false;
  std::optional<std::string> retry_after;  // the header, when worth passing on
  std::optional<std::string> message;      // the upstream's own error.message
};
struct SseOpenNotEventStream {
  std::string content_type;  // as received; empty when absent or not printable ASCII
  std::string body;          // the whole body (at most the answer cap)
};
using SseOpenFailure =
    std::variant<SseOpenTimeout, SseOpenTransport, SseOpenStatus, SseOpenNotEventStream>;

// One streamed request to an endpoint.
struct SseRequest {
  std::string url;
  std::string body;
  std::optional<utils::Secret> access_key;  // sent only as the bearer header
  std::uint64_t timeout_ms = 0;             // bounds the wait for the answer's head
};

// Sends the request and checks the answer's status and content type: a 2xx event stream comes
// back with its body unread.
boost::asio::awaitable<std::expected<http_client::HttpExchange, SseOpenFailure>> open_sse_response(
    http_client::HttpClient& client, SseRequest request);

// The caller's error for a failed opening. A whole completion under a success status puts the
// model in the memo. `access_key` is redacted from the body text it carries.
models::UpstreamCallError map_sse_open_failure(const SseOpenFailure& failure,
                                               std::string_view endpoint_url,
                                               std::string_view model, NonStreamingMemo& memo,
                                               const std::optional<utils::Secret>& access_key);

// Whether a content type names an event stream ("text/event-stream" in any case, parameters
// allowed).
bool is_event_stream_content_type(std::string_view content_type);

}  // namespace plovrek::models::client
