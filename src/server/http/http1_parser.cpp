#include "server/http/http1_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "utils/white_space.hpp"

namespace plovrek::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Http1RequestParser::Http1RequestParser(std::size_t head_limit, std::size_t body_limit)
    : head_limit_(std::clamp<std::size_t>(head_limit, 1, kMaxRequestHeadBytes)) {
  parser_.header_limit(static_cast<std::uint32_t>(head_limit_));
  parser_.body_limit(body_limit);
}

Http1RequestParser::State Http1RequestParser::parse(boost::beast::flat_buffer& input) {
  if (state_ == State::Done || state_ == State::Refused) return state_;
  // Beast's field container throws for a field beyond its size limit, and any step may fail to
  // allocate; neither may leave the connection's task.
  try {
    state_ = parse_step(input);
  } catch (const std::length_error& e) {
    state_ = refuse(431, e.what());
  } catch (const std::bad_alloc&) {
    state_ = refuse(500, "out of memory");
  } catch (const std::exception& e) {
    state_ = refuse(400, e.what());
  }
  return state_;
}

namespace {

constexpr std::size_t kShortestLastChunk = 5;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Calls f(element) for each element of a comma-separated field value, trimmed of blanks; empty
// elements are skipped, as a list allows.
template <class F>
void for_each_element(std::string_view list, F&& f) {
  for (;;) {
    const auto comma = list.find(',');
    const auto element = utils::trim_blanks(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The coding of a transfer-coding element, without its parameters.
std::string_view coding_name(std::string_view element) {
  return utils::trim_blanks(element.substr(0, element.find(';')));
}

}  // namespace

Http1RequestParser::State Http1RequestParser::parse_step(boost::beast::flat_buffer& input) {
  boost::system::error_code ec;
  if (!head_done_) {
    // The start line counts towards the limit too, so what is left shrinks as it is taken.
    parser_.header_limit(static_cast<std::uint32_t>(head_limit_ - head_bytes_));
    const auto available = input.data();
    const std::size_t taken = parser_.put(available, ec);
    // Beast joins a folded line to the one before, which leaves no trace in the fields.
    const bool folded = folds_a_line(static_cast<const char*>(available.data()), taken);
    input.consume(taken);
    head_bytes_ += taken;
    if (ec == bhttp::error::header_limit) return refuse(431, "request head too large");
    if (folded) return refuse(400, "a header line folded onto the next");
    if (ec == bhttp::error::need_more) return State::NeedMore;
    // Beast limits the start line and the fields each, not together; a head over the limit is
    // refused as such before what it says of its body, as it is when it arrives in pieces.
    if (head_bytes_ > head_limit_) return refuse(431, "request head too large");
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
    if (ec) return refuse(400, ec.message());
    if (!parser_.is_header_done()) return State::NeedMore;
    if (const auto fault = framing_fault()) return refuse(fault->status, fault->reason);
    head_done_ = true;
    parser_.eager(true);
    return parser_.is_done() ? State::Done : State::HeadDone;
  }

  // Beast holds a chunk-size line or the trailer until it is complete, without a bound of its
  // own. It is shown at most what the head left of the limit: a line or trailer that does not
  // end within that many bytes is refused, and one that does keeps head and trailer within it.
  const std::size_t window = std::max<std::size_t>(1, head_limit_ - head_bytes_);
  for (;;) {
    const auto available = input.data();
    const std::size_t shown = std::min(available.size(), window);
    // Waiting for the trailer of the last chunk, Beast is shown that chunk again from its start
    // and asserts that it then sees at least the five bytes of "0\r\n\r\n"; fewer cannot end
    // the body anyway.
    if (awaiting_line_ && parser_.chunked() && shown < kShortestLastChunk) {
      if (shown >= window) return refuse(431, "request trailer too large");
      return State::NeedMore;
    }
    const std::size_t taken = parser_.put(asio::buffer(available.data(), shown), ec);
    input.consume(taken);
    awaiting_line_ = ec == bhttp::error::need_more && taken == 0;
    if (ec == bhttp::error::need_more) {
      // Body bytes were taken before the line: show it again from its start.
      if (taken > 0) continue;
      if (shown >= window) return refuse(431, "request trailer too large");
      return State::NeedMore;
    }
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
    if (ec) return refuse(400, ec.message());
    if (parser_.is_done()) return State::Done;
    if (taken == 0) return State::NeedMore;
  }
}

bool Http1RequestParser::folds_a_line(const char* taken, std::size_t size) {
  if (size == 0) return false;
  // (The line ending of the head's last line is never followed here: no byte after the head is
  // taken by the head's steps.)
  if (head_line_ended_ && is_blank(taken[0])) return true;
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (taken[i] == '\n' && is_blank(taken[i + 1])) return true;
  }
  head_line_ended_ = taken[size - 1] == '\n';
  return false;
}

std::optional<Http1RequestParser::Fault> Http1RequestParser::framing_fault() const {
  const auto& head = parser_.get();
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  bool listed_length = false;
  bool transfer_encoding = false;
  bool chunked_in_te = false;
  // Of every transfer-encoding field in order; a coding with parameters keeps them.
  std::vector<std::string_view> codings;
  for (const auto& field : head) {
    switch (field.name()) {
      case bhttp::field::host:
        ++hosts;
        break;
      case bhttp::field::content_length:
        ++lengths;
        listed_length = listed_length || field.value().find(',') != std::string_view::npos;
        break;
      case bhttp::field::transfer_encoding:
        transfer_encoding = true;
        for_each_element(field.value(), [&](std::string_view e) { codings.push_back(e); });
        break;
      case bhttp::field::te:
        for_each_element(field.value(), [&](std::string_view e) {
          chunked_in_te = chunked_in_te || beast::iequals(coding_name(e), "chunked");
        });
        break;
      default:
        break;
    }
  }
  if (lengths > 1) return Fault{400, "more than one content-length field"};
  if (listed_length) return Fault{400, "a list of lengths in content-length"};
  if (hosts > 1) return Fault{400, "more than one host field"};
  if (hosts == 0 && head.version() >= 11) return Fault{400, "no host field"};
  if (chunked_in_te) return Fault{400, "chunked listed in te"};
  if (!transfer_encoding) return std::nullopt;

  if (head.version() < 11) return Fault{400, "transfer-encoding in an HTTP/1.0 request"};
  if (lengths != 0) return Fault{400, "both transfer-encoding and content-length"};
  // Only chunked ends a body that is not delimited by its length, and only once.
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
    return Fault{400, "transfer-encoding does not end in chunked"};
  }
  const auto chunked_count = std::ranges::count_if(
      codings, [](std::string_view c) { return beast::iequals(coding_name(c), "chunked"); });
  if (chunked_count > 1) return Fault{400, "chunked applied more than once"};
  if (codings.size() > 1) return Fault{501, "a transfer coding other than chunked"};
  // Beast must read the same framing from the fields; a body it would not read as chunks would
  // be taken for the next request.
  if (!parser_.chunked()) return Fault{400, "transfer-encoding not understood"};
  return std::nullopt;
}

Http1RequestParser::State Http1RequestParser::refuse(unsigned status, std::string reason) {
  refusal_status_ = status;
  refusal_reason_ = std::move(reason);
  return State::Refused;
}

}  // namespace plovrek::server::http
