/*
 * Feeds raw request bytes to Http1RequestParser and checks the final state, the refusal status and
 * reason, the body and the count of bytes left over. The tests go through parse, which cuts the
 * input into pieces, commits each to one buffer and calls the parser until it needs more, is done
 * or refuses. Two of the tables run the same bytes at several piece sizes, because the result must
 * not depend on how reads split a request.
 */
#include "server/http/http1_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "server/http/limits.hpp"

namespace plovrek::server::http {
namespace {

using State = Http1RequestParser::State;

struct Outcome {
  // Stays NeedMore when the input runs out before the request is complete.
  State state = State::NeedMore;
  unsigned status = 0;
  std::string reason;
  bool head_done = false;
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
    // The last piece may be shorter: 20 bytes in pieces of 7 go in as 7, 7 and 6.
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    buffer.commit(
        boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(bytes.data() + at, n)));
    at += n;
    // HeadDone comes back before the body is read, and the buffer may already hold that body. When
    // all bytes came in one piece, no later piece would bring another call.
    do {
      outcome.state = parser.parse(buffer);
    } while (outcome.state == State::HeadDone);
    // Done and Refused both end the feeding, so the pieces after that point are never committed
    // and count as left over.
    if (outcome.state != State::NeedMore) break;
  }
  outcome.status = parser.refusal_status();
  outcome.reason = parser.refusal_reason();
  outcome.head_done = parser.head_done();
  if (outcome.state == State::Done) outcome.body = parser.message().body();
  outcome.left = buffer.size() + (bytes.size() - at);
  return outcome;
}

// Builds a chunked POST whose body is "hello": one chunk of 5, the last chunk, the trailer and the
// blank line that ends it. Both arguments must be empty or whole lines ending in CRLF, since
// nothing is added between them and the next line.
std::string chunked(const std::string& head_fields, const std::string& trailer) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + head_fields +
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + trailer + "\r\n";
}

TEST(Http1RequestParser, HeadAndTrailerShareOneLimit) {
  const std::size_t limit = kMaxRequestHeadBytes;
  // Length of the message without extra fields, used to pad a head to a chosen size. "x-pad: " and
  // CRLF add 9 bytes to limit - base.size() - 10, so the whole message is one byte under the
  // limit; the trailer field of 13 bytes then takes it 12 over.
  const std::string base = chunked("", "");
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    unsigned status;
  };
  // Chunk size 2000001 is hexadecimal for 33,554,433, the number the content-length case gives.
  // Both are one byte over the body limit and are refused on the announced size, for no body byte
  // follows either.
  const Case cases[] = {
      {"a small trailer", chunked("", "x-checksum: 1\r\n"), State::Done, 0},
      // Beast's field container throws for a value of 65,534 bytes or more.
      {"a trailer field of 65,534 bytes", chunked("", "x-t: " + std::string(65534, 'a') + "\r\n"),
       State::Refused, 431},
      {"many trailer fields past the limit",
       chunked("",
               [] {
                 std::string many;
                 // 8,000 fields of 8 to 11 bytes make 86,890 bytes, so it is their sum that passes
                 // the limit and no single field.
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
      {"a malformed chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::Refused,
       400},
      {"a chunked body over the body limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n",
       State::Refused, 413},
      {"a length over the body limit",
       "POST / HTTP/1.1\r\nHost: x\r\ncontent-length: 33554433\r\n\r\n", State::Refused, 413},
  };
  for (const Case& c : cases) {
    // The limit is crossed within one read or over several, and the state and status must come out
    // the same.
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
    // Without a trailer the message ends in "0", CRLF, CRLF, 5 bytes, so each of these sizes
    // splits it.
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
  // The count adds the bytes still in the buffer to those not yet fed, so it comes to the 18 bytes
  // of the second request at whatever piece boundary the first one ends.
  EXPECT_EQ(outcome.left, std::string("GET / HTTP/1.1\r\n\r\n").size());
}

// Heads whose end, or whose body's end, another reader of the same bytes could place
// elsewhere: each is refused as soon as its head is complete, before any byte after it is
// taken, whatever pieces it arrives in. The framings that are sound keep working.
TEST(Http1RequestParser, HeadsWithAmbiguousFramingAreRefused) {
  // Follows many of the refused heads. A reader that places the end of the message differently
  // could take these bytes for a body or for a request of their own.
  const std::string next = "GET /v1/usage HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk_body = "5\r\nhello\r\n0\r\n\r\n";
  const auto post = [](const std::string& fields) {
    return "POST /v1/chat/completions HTTP/1.1\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;  // 0: read whole, the body "hello" or none
  };
  // Status 501 is for the two cases where chunked comes last but gzip is listed before it: the end
  // of the body is known, the coding is not supported. Where chunked is missing, repeated or not
  // last, the end is in doubt and the status is 400. The folded list of gzip and chunked gets 400
  // too, since folding is refused in itself.
  const Case cases[] = {
      // Transfer-encoding that does not end in exactly one chunked.
      {"gzip alone, a request after the head",
       "GET /metrics HTTP/1.1\r\nHost: x\r\ntransfer-encoding: gzip\r\n\r\n" + next, 400},
      {"xchunked", post("Host: x\r\nTransfer-Encoding: xchunked\r\n") + chunk_body, 400},
      {"chunked twice in one field",
       post("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n") + chunk_body, 400},
      {"chunked, then gzip", post("Host: x\r\nTransfer-Encoding: chunked, gzip\r\n") + next, 400},
      {"identity", post("Host: x\r\nTransfer-Encoding: identity\r\n") + next, 400},
      {"an empty transfer-encoding", post("Host: x\r\nTransfer-Encoding: \r\n") + next, 400},
      {"chunked with a parameter", post("Host: x\r\nTransfer-Encoding: chunked;x=1\r\n") + next,
       400},
      {"chunked, then gzip in a second field",
       post("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + next, 400},
      {"gzip before chunked", post("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n") + chunk_body,
       501},
      {"gzip, then chunked in a second field",
       post("Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunk_body,
       501},
      {"gzip and a length",
       post("Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "hello", 400},
      {"chunked and a length",
       post("Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunk_body, 400},
      {"transfer-encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_body, 400},
      // Folded lines.
      {"a folded field", post("Host: x\r\nx-a: 1\r\n 2\r\ncontent-length: 5\r\n") + "hello", 400},
      {"a field folded with a tab", post("Host: x\r\nx-a: 1\r\n\t2\r\n") + next, 400},
      {"a folded content-length", post("Host: x\r\nContent-Length:\r\n 5\r\n") + "hello", 400},
      {"a folded transfer-encoding",
       post("Host: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n") + chunk_body, 400},
      {"a blank before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n" + next, 400},
      // Lengths and hosts.
      {"two equal lengths",
       post("Host: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n") + "hello" + next, 400},
      {"a list of equal lengths", post("Host: x\r\nContent-Length: 5, 5\r\n") + "hello" + next,
       400},
      {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n" + next, 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next, 400},
      {"two hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"chunked in te", "GET / HTTP/1.1\r\nHost: x\r\nTE: gzip, chunked\r\n\r\n" + next, 400},
      // Sound framings.
      {"chunked alone", post("Host: x\r\nTransfer-Encoding: chunked\r\n") + chunk_body, 0},
      {"chunked in capitals, with blanks",
       post("Host: x\r\nTransfer-Encoding:  CHUNKED \r\n") + chunk_body, 0},
      {"one length", post("Host: x\r\nContent-Length: 5\r\n") + "hello", 0},
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"te without chunked", "GET / HTTP/1.1\r\nHost: x\r\nTE: trailers, deflate;q=0.5\r\n\r\n", 0},
      {"blanks inside a value", post("Host: x\r\nx-a: 1  2\t3\r\nContent-Length: 5\r\n") + "hello",
       0},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome outcome = parse(c.bytes, piece);
      if (c.status == 0) {
        EXPECT_EQ(outcome.state, State::Done) << outcome.reason;
        // The sound POST cases all carry "hello", by length or by chunks, and the GET cases carry
        // no body.
        EXPECT_EQ(outcome.body, c.bytes.starts_with("POST") ? "hello" : "");
        EXPECT_EQ(outcome.left, 0u);
        continue;
      }
      EXPECT_EQ(outcome.state, State::Refused);
      EXPECT_EQ(outcome.status, c.status) << outcome.reason;
      EXPECT_FALSE(outcome.reason.empty());
      // Refused with the head: not a byte of what follows it was read as a body.
      EXPECT_FALSE(outcome.head_done);
    }
  }
}

TEST(Http1RequestParser, RefusalsNameTheirCause) {
  struct Case {
    std::string fields;
    const char* reason;
  };
  // Each set of fields breaks a single rule, so the reason can be matched exactly. Two lengths of
  // 0 agree with each other and are still refused, for the count of fields decides.
  const Case cases[] = {
      {"Host: x\r\nTransfer-Encoding: gzip\r\n", "transfer-encoding does not end in chunked"},
      {"Host: x\r\nx-a: 1\r\n 2\r\n", "a header line folded onto the next"},
      {"Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n",
       "more than one content-length field"},
      {"Accept: */*\r\n", "no host field"},
      {"Host: x\r\nTE: chunked\r\n", "chunked listed in te"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = parse("GET / HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(outcome.state, State::Refused) << c.fields;
    EXPECT_EQ(outcome.reason, c.reason) << c.fields;
  }
}

}  // namespace
}  // namespace plovrek::server::http
