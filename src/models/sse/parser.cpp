#include "models/sse/parser.hpp"

#include <cstring>
#include <utility>

namespace plovrek::models::sse {

void SseParser::handle_line(std::string_view line, std::vector<SseEvent>& events) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    pending_size_ = 0;
    if (!data_lines_.empty()) {
      std::string text;
      for (std::size_t i = 0; i < data_lines_.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text.append(data_lines_[i]);
      }
      data_lines_.clear();
      comment_.reset();
      events.push_back(SseEvent::data(std::move(text)));
    } else if (comment_) {
      events.push_back(SseEvent::comment(std::move(*comment_)));
      comment_.reset();
    }
    return;
  }
  if (line.front() == ':') {
    if (!comment_) {
      comment_.emplace();
    } else if (!comment_->empty()) {
      comment_->push_back('\n');
      pending_size_ += 1;
    }
    const std::string_view text = line.substr(1);
    comment_->append(text);
    pending_size_ += text.size();
    return;
  }
  if (line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    data_lines_.emplace_back(value);
    pending_size_ += value.size() + kDataLineOverhead;
  }
}

std::expected<std::vector<SseEvent>, SseOverflow> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> events;
  std::size_t start = 0;
  while (start < chunk.size()) {
    const void* found = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
    if (found == nullptr) break;
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    const std::string_view piece = chunk.substr(start, end - start);
    if (pending_line_.empty()) {
      handle_line(piece, events);
    } else {
      pending_line_.append(piece);
      std::string line = std::move(pending_line_);
      pending_line_.clear();
      handle_line(line, events);
    }
    start = end + 1;
  }
  pending_line_.append(chunk.substr(start));
  const std::uint64_t buffered = pending_line_.size() + pending_size_;
  if (buffered > kMaxFrameBytes) return std::unexpected(SseOverflow{buffered});
  return events;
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
