#include "server/http/http1_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "server/http/limits.hpp"

namespace plovrek::server::http {
namespace {

using State = Http1RequestParser::State;

struct Outcome {
  State state = State::NeedMore;
  unsigned status = 0;
  std::string body;
  std::size_t left = 0;  // bytes after the request
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once), as reads would bring them.
Outcome parse(const std::string& bytes, std::size_t piece = 0) {
  Http1RequestParser parser;
  boost::beast::flat_buffer buffer;
  Outcome outcome;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    buffer.commit(
        boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(bytes.data() + at, n)));
    at += n;
    do {
      outcome.state = parser.parse(buffer);
    } while (outcome.state == State::HeadDone);
    if (outcome.state != State::NeedMore) break;
  }
  outcome.status = parser.refusal_status();
  if (outcome.state == State::Done) outcome.body = parser.message().body();
  outcome.left = buffer.size() + (bytes.size() - at);
  return outcome;
}

std::string chunked(const std::string& head_fields, const std::string& trailer) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + head_fields +
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + trailer + "\r\n";
}

TEST(Http1RequestParser, HeadAndTrailerShareOneLimit) {
  const std::size_t limit = kMaxRequestHeadBytes;
  const std::string base = chunked("", "");
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    unsigned status;
  };
  const Case cases[] = {
      {"a small trailer", chunked("", "x-checksum: 1\r\n"), State::Done, 0},
      // Beast's field container throws for a value of 65,534 bytes or more.
      {"a trailer field of 65,534 bytes", chunked("", "x-t: " + std::string(65534, 'a') + "\r\n"),
       State::Refused, 431},
      {"many trailer fields past the limit",
       chunked("",
               [] {
                 std::string many;
                 for (int i = 0; i < 8000; ++i) many += "x-" + std::to_string(i) + ": v\r\n";
                 return many;
               }()),
       State::Refused, 431},
      {"a head that leaves no room for its trailer",
       chunked("x-pad: " + std::string(limit - base.size() - 10, 'p') + "\r\n", "x-t: abcdef\r\n"),
       State::Refused, 431},
      {"a chunk line with endless extensions",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" +
           std::string(limit, 'e') + "\r\nhello\r\n0\r\n\r\n",
       State::Refused, 431},
      {"a start line and fields each under the limit, together over it",
       "GET /" + std::string(limit / 2, 't') +
           " HTTP/1.1\r\nx-pad: " + std::string(limit / 2, 'p') + "\r\n\r\n",
       State::Refused, 431},
      {"a malformed chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       State::Refused, 400},
      {"a chunked body over the body limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n", State::Refused, 413},
      {"a length over the body limit", "POST / HTTP/1.1\r\ncontent-length: 33554433\r\n\r\n",
       State::Refused, 413},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{16384}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome outcome = parse(c.bytes, piece);
      EXPECT_EQ(outcome.state, c.state);
      EXPECT_EQ(outcome.status, c.status);
      if (c.state == State::Done) {
        EXPECT_EQ(outcome.body, "hello");
      }
    }
  }
}

// The last chunk and its trailer in reads of a few bytes: Beast is shown the last chunk again
// from its start until its trailer ends.
TEST(Http1RequestParser, ALastChunkInSmallReadsIsReadAsAWhole) {
  for (const std::string trailer : {"", "x-a: b\r\n"}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      SCOPED_TRACE("trailer \"" + trailer + "\", pieces of " + std::to_string(piece));
      const Outcome outcome = parse(chunked("", trailer), piece);
      EXPECT_EQ(outcome.state, State::Done);
      EXPECT_EQ(outcome.body, "hello");
      EXPECT_EQ(outcome.left, 0u);
    }
  }
}

TEST(Http1RequestParser, BytesAfterTheRequestStayForTheNext) {
  const Outcome outcome = parse(chunked("", "x-a: b\r\n") + "GET / HTTP/1.1\r\n\r\n", 7);
  EXPECT_EQ(outcome.state, State::Done);
  EXPECT_EQ(outcome.body, "hello");
  EXPECT_EQ(outcome.left, std::string("GET / HTTP/1.1\r\n\r\n").size());
}

}  // namespace
}  // namespace plovrek::server::http
