/*
 * Turns the byte chunks of an open HTTP exchange into events. take_ready parses from the chunk in
 * hand without waiting; next tries it first and reads on only when it gives nothing. Both share
 * the chunk, its offset and the parser, and once done_ is set both return nothing.
 */
#include "models/client/sse_stream_source.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace plovrek::models::client {

using models::UpstreamCallError;

SseStreamSource::SseStreamSource(http_client::HttpExchange exchange, std::uint64_t chunk_timeout_ms)
    : exchange_(std::move(exchange)), chunk_timeout_ms_(chunk_timeout_ms) {}

// An empty result means either that more bytes are needed or that the stream is over; next tells
// them apart by done_.
std::optional<sse::SseItem> SseStreamSource::take_ready() {
  if (done_ || taken_ >= chunk_.size()) return std::nullopt;
  auto event = parser_.next(chunk_, taken_);
  if (!event) {
    done_ = true;
    return sse::SseItem(std::unexpected(UpstreamCallError::model_call_failed(
        fmt::format("SSE frame exceeded {} bytes ({} buffered); aborting stream",
                    sse::SseParser::kMaxFrameBytes, event.error().buffered))));
  }
  // No complete event is left in the chunk. next will overwrite chunk_, so the parser itself has
  // to hold the bytes of an unfinished frame.
  if (!*event) return std::nullopt;
  return sse::SseItem(std::move(**event));
}

boost::asio::awaitable<std::optional<sse::SseItem>> SseStreamSource::next() {
  while (true) {
    if (auto ready = take_ready()) co_return std::move(*ready);
    if (done_) co_return std::nullopt;

    auto executor = co_await boost::asio::this_coro::executor;
    if (!deadline_ || !deadline_->serves(executor)) deadline_.emplace(executor);
    auto read = [this](auto token) { return exchange_.async_read_chunk(std::move(token)); };
    auto is_answer = [](const http_client::ChunkRead& read) { return read.has_value(); };
    // The deadline is computed anew for each read, so it bounds the silence between chunks and not
    // the whole stream.
    auto reading =
        deadline_->run(utils::async::deadline_after(chunk_timeout_ms_), std::move(read), is_answer);
    // Three layers: an empty outer optional is a time-out, an error inside it a failed read, and
    // an empty string optional the end of the body.
    std::optional<http_client::ChunkRead> chunk = co_await std::move(reading);
    if (!chunk) {
      done_ = true;
      co_return sse::SseItem(std::unexpected(UpstreamCallError::timeout(
          fmt::format("no SSE data received within {}ms", chunk_timeout_ms_))));
    }
    if (!chunk->has_value()) {
      done_ = true;
      co_return sse::SseItem(std::unexpected(UpstreamCallError::model_call_failed(
          fmt::format("SSE read error: {}", chunk->error().text))));
    }
    std::optional<std::string>& bytes = **chunk;
    if (!bytes) {
      done_ = true;
      if (parser_.unfinished()) {
        co_return sse::SseItem(
            std::unexpected(UpstreamCallError::model_call_failed("SSE stream ended mid-frame")));
      }
      co_return std::nullopt;
    }
    // The offset has to go back to 0 with the new chunk, or its first bytes would be skipped.
    chunk_ = std::move(*bytes);
    taken_ = 0;
  }
}

}  // namespace plovrek::models::client
