/*
 * Cuts a byte stream into lines and gathers them into events, and writes event text back as wire
 * lines. next() finds line ends and keeps a partial line for the following chunk; handle_line()
 * collects data and comment lines until a blank line completes the event. feed() repeats next()
 * over one chunk. The pending size tracks what the collected lines hold, so that an unfinished
 * event stays bounded between chunks.
 */
#include "models/sse/parser.hpp"

#include <cstring>
#include <utility>

namespace plovrek::models::sse {

std::optional<SseEvent> SseParser::handle_line(std::string_view line) {
  // Lines may end in CR LF or a bare LF; the caller has already cut off the LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    pending_size_ = 0;
    // Data wins over comments: a comment gathered in the same block is dropped.
    if (!data_lines_.empty()) {
      // Most events are one data line: its text is taken as it is.
      std::string text = std::move(data_lines_[0]);
      for (std::size_t i = 1; i < data_lines_.size(); ++i) {
        text.push_back('\n');
        text.append(data_lines_[i]);
      }
      data_lines_.clear();
      comment_.reset();
      return SseEvent::data(std::move(text));
    }
    if (comment_) {
      SseEvent event = SseEvent::comment(std::move(*comment_));
      comment_.reset();
      return event;
    }
    return std::nullopt;
  }
  if (line.front() == ':') {
    if (!comment_) {
      // No line feed is joined to a still empty comment, so ":" followed by ":a" gives "a".
      comment_.emplace();
    } else if (!comment_->empty()) {
      comment_->push_back('\n');
      pending_size_ += 1;
    }
    const std::string_view text = line.substr(1);
    comment_->append(text);
    pending_size_ += text.size();
    return std::nullopt;
  }
  if (line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    // Only one space is removed: "data:  x" keeps " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    data_lines_.emplace_back(value);
    // "data: abc" counts 3 + 32 = 35; the overhead makes even empty data lines count towards the
    // limit.
    pending_size_ += value.size() + kDataLineOverhead;
  }
  return std::nullopt;
}

std::expected<std::optional<SseEvent>, SseOverflow> SseParser::next(std::string_view chunk,
                                                                    std::size_t& pos) {
  while (pos < chunk.size()) {
    const void* found = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (found == nullptr) break;
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    const std::string_view piece = chunk.substr(pos, end - pos);
    pos = end + 1;
    std::optional<SseEvent> event;
    // A line lying wholly inside the chunk is handled in place, without a copy.
    if (pending_line_.empty()) {
      event = handle_line(piece);
    } else {
      pending_line_.append(piece);
      const std::string line = std::move(pending_line_);
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // line.
      pending_line_.clear();
      event = handle_line(line);
    }
    // `pos` is already past this line, so the next call with the same chunk resumes after it.
    if (event) return event;
  }
  pending_line_.append(chunk.substr(pos));
  pos = chunk.size();
  // Reached only when no full line is left, so a large event completed within one chunk passes.
  const std::uint64_t buffered = pending_line_.size() + pending_size_;
  if (buffered > kMaxFrameBytes) return std::unexpected(SseOverflow{buffered});
  return std::nullopt;
}

std::expected<std::vector<SseEvent>, SseOverflow> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> events;
  std::size_t pos = 0;
  while (true) {
    auto event = next(chunk, pos);
    if (!event) return std::unexpected(event.error());
    if (!*event) return events;
    events.push_back(std::move(**event));
  }
}

bool SseParser::unfinished() const {
  return !pending_line_.empty() || !data_lines_.empty() || comment_.has_value();
}

std::string wire_lines(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(text.size() + prefix.size() + 3);
  append_wire_lines(out, prefix, text);
  return out;
}

// "a\nb" with prefix "data: " becomes "data: a\ndata: b\n\n". Empty text still gives one prefixed
// line, and a trailing line feed gives a last empty piece.
void append_wire_lines(std::string& out, std::string_view prefix, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out.append(prefix);
    out.append(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.push_back('\n');
}

}  // namespace plovrek::models::sse
