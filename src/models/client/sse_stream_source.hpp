#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "models/http_client/http_client.hpp"
#include "models/sse/event_stream.hpp"
#include "models/sse/parser.hpp"
#include "utils/async/deadline.hpp"

namespace plovrek::models::client {

// The events of one upstream event-stream answer. Pull-based: a chunk is read only when the last
// one holds no further event, and each read waits at most the chunk time-out, on the one deadline
// of the exchange. A chunk is parsed an event at a time as they are taken, so the first event of
// a long read goes on before the rest is parsed. The stream ends after its first error item.
// Destroying the source ends the exchange.
class SseStreamSource : public sse::SseEventSource {
 public:
  SseStreamSource(http_client::HttpExchange exchange, std::uint64_t chunk_timeout_ms);

  boost::asio::awaitable<std::optional<sse::SseItem>> next() override;
  std::optional<sse::SseItem> take_ready() override;

 private:
  http_client::HttpExchange exchange_;
  sse::SseParser parser_;
  // The last chunk read, and how far its events have been taken.
  std::string chunk_;
  std::size_t taken_ = 0;
  bool done_ = false;
  std::uint64_t chunk_timeout_ms_;
  // Made for the executor of the coroutine that reads; remade when another one reads on.
  std::optional<utils::async::Deadline> deadline_;
};

}  // namespace plovrek::models::client
