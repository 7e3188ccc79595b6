#include "server/http/http1_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <new>
#include <stdexcept>

namespace plovrek::server::http {

namespace asio = boost::asio;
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
}  // namespace

Http1RequestParser::State Http1RequestParser::parse_step(boost::beast::flat_buffer& input) {
  boost::system::error_code ec;
  if (!head_done_) {
    // The start line counts towards the limit too, so what is left shrinks as it is taken.
    parser_.header_limit(static_cast<std::uint32_t>(head_limit_ - head_bytes_));
    const std::size_t taken = parser_.put(input.data(), ec);
    input.consume(taken);
    head_bytes_ += taken;
    if (ec == bhttp::error::need_more) return State::NeedMore;
    if (ec == bhttp::error::header_limit) return refuse(431, "request head too large");
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
    if (ec) return refuse(400, ec.message());
    if (!parser_.is_header_done()) return State::NeedMore;
    // Beast limits the start line and the fields each, not together.
    if (head_bytes_ > head_limit_) return refuse(431, "request head too large");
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

Http1RequestParser::State Http1RequestParser::refuse(unsigned status, std::string reason) {
  refusal_status_ = status;
  refusal_reason_ = std::move(reason);
  return State::Refused;
}

}  // namespace plovrek::server::http
