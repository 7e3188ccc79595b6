#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "models/caller/upstream_call_error.hpp"
#include "models/sse/event.hpp"

namespace plovrek::models::sse {

using SseItem = std::expected<SseEvent, models::UpstreamCallError>;

// What produces the events of one stream: the upstream exchange, or a wrapper over another source.
class SseEventSource {
 public:
  virtual ~SseEventSource() = default;
  // The next event or error; empty once the stream has ended. After an error item the stream
  // yields nothing more.
  virtual boost::asio::awaitable<std::optional<SseItem>> next() = 0;
  // The next item when it is at hand without a wait (an event of an upstream read already
  // parsed), taken as next() would take it; empty when getting one needs a read. A reader passes
  // on every event of one read together this way.
  virtual std::optional<SseItem> take_ready() { return std::nullopt; }
};

// A move-only handle over one stream of events. Destroying it ends the upstream exchange.
class SseEventStream {
 public:
  explicit SseEventStream(std::unique_ptr<SseEventSource> source) : source_(std::move(source)) {}

  SseEventStream(SseEventStream&&) noexcept = default;
  SseEventStream& operator=(SseEventStream&&) noexcept = default;
  SseEventStream(const SseEventStream&) = delete;
  SseEventStream& operator=(const SseEventStream&) = delete;

  boost::asio::awaitable<std::optional<SseItem>> next() { return source_->next(); }
  std::optional<SseItem> take_ready() { return source_->take_ready(); }

  // Takes the source out, for wrappers that build a stream over this one.
  std::unique_ptr<SseEventSource> release() && { return std::move(source_); }

 private:
  std::unique_ptr<SseEventSource> source_;
};

}  // namespace plovrek::models::sse
