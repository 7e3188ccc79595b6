#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/sse/event.hpp"

namespace plovrek::models::sse {

// The parser refused to hold more of an unfinished event.
struct SseOverflow {
  std::uint64_t buffered = 0;  // pending line length plus pending size
};

// Turns server-sent-event chunks, cut anywhere, into whole events. Understands data lines and
// comment lines only; event, id and retry lines are ignored.
class SseParser {
 public:
  // Most bytes an unfinished event may hold after a chunk.
  static constexpr std::uint64_t kMaxFrameBytes = 1048576;
  // What each stored data line counts beyond its value, for its bookkeeping.
  static constexpr std::uint64_t kDataLineOverhead = 32;

  // The events completed by this chunk, in order. The limit is checked once the whole chunk has
  // been scanned; on overflow the chunk's events are lost and the parser must not be fed again.
  std::expected<std::vector<SseEvent>, SseOverflow> feed(std::string_view chunk);

  // The next event completed by `chunk` from `pos`, which moves past the bytes taken: one event
  // at a time, so that a reader can pass the first event of a long read on before the rest is
  // parsed. Empty once the chunk is used up, its unfinished end kept for the next chunk; the limit
  // is checked then, as feed() checks it.
  std::expected<std::optional<SseEvent>, SseOverflow> next(std::string_view chunk,
                                                           std::size_t& pos);

  // Whether the input so far ends inside an event (a partial line, data lines or a comment).
  bool unfinished() const;

 private:
  // The event a line completes, if it does.
  std::optional<SseEvent> handle_line(std::string_view line);

  std::string pending_line_;
  std::vector<std::string> data_lines_;
  std::optional<std::string> comment_;
  std::uint64_t pending_size_ = 0;
};

// The event text as wire lines: prefix, piece and line feed for every piece between line feeds,
// then one more line feed. "data: " for data, ":" for comments.
std::string wire_lines(std::string_view prefix, std::string_view text);
// The same wire lines, appended to `out`.
void append_wire_lines(std::string& out, std::string_view prefix, std::string_view text);

}  // namespace plovrek::models::sse
