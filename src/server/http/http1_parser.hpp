#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "server/http/limits.hpp"

namespace plovrek::server::http {

// The reading of one HTTP/1.1 request from bytes the caller supplies: the head, then the body
// with its chunk framing and trailer. The head and the trailer together stay within
// kMaxRequestHeadBytes, the body within kMaxRequestBodyBytes. No exception leaves it: a request
// that cannot be taken ends as a refusal with the status to answer.
//
// A head whose end could be read two ways is refused before any byte after it is taken: a
// folded field line, a transfer-encoding that does not end in a single chunked, a repeated or
// listed content-length, a missing or repeated host, chunked in te, and a transfer-encoding of
// an HTTP/1.0 request. A proxy in front of the server could frame such a request otherwise and
// have the bytes it takes for a body read here as a request of their own.
class Http1RequestParser {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  enum class State {
    NeedMore,  // every byte given was taken or kept; more are needed
    HeadDone,  // the head is complete (call parse again for the body)
    Done,      // the whole request is complete
    Refused,   // refusal_status() says what to answer; the connection cannot be reused
  };

  // The limits are the server's unless given (smaller ones let a fuzzer reach them).
  explicit Http1RequestParser(std::size_t head_limit = kMaxRequestHeadBytes,
                              std::size_t body_limit = kMaxRequestBodyBytes);

  // Parses from the front of `input`, consuming the bytes taken. Until the head is complete it
  // stops there; afterwards it takes body bytes until the request is done. Bytes after the end
  // of the request stay in `input`.
  State parse(boost::beast::flat_buffer& input);

  // Whether the head has been read: the tests' view of how far the parser got.
  bool head_done() const { return head_done_; }
  bool done() const { return state_ == State::Done; }
  // 400, 413, 431, 500 or 501 (a transfer coding other than chunked) once refused.
  unsigned refusal_status() const { return refusal_status_; }
  // Why it was refused, for the log.
  const std::string& refusal_reason() const { return refusal_reason_; }

  Message& message() { return parser_.get(); }

 private:
  State refuse(unsigned status, std::string reason);
  State parse_step(boost::beast::flat_buffer& input);
  // Whether the head bytes taken by one step, after those of the steps before, fold a line.
  bool folds_a_line(const char* taken, std::size_t size);
  struct Fault {
    unsigned status;
    const char* reason;
  };
  // What makes the framing of the complete head unsound, if anything.
  std::optional<Fault> framing_fault() const;

  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  std::size_t head_limit_;
  State state_ = State::NeedMore;
  bool head_done_ = false;
  std::size_t head_bytes_ = 0;
  // The last head byte taken ended a line: a blank that comes next continues it.
  bool head_line_ended_ = false;
  // The last body step took nothing and asked for more: Beast waits for a line or trailer.
  bool awaiting_line_ = false;
  unsigned refusal_status_ = 0;
  std::string refusal_reason_;
};

}  // namespace plovrek::server::http
