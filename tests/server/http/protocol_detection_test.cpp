/*
 * Checks how a new connection is sorted into HTTP/1.1 or HTTP/2 by its first bytes. match_preface
 * is tested alone on growing prefixes; the other tests send bytes to a running server in pieces of
 * different sizes and read the answer of the same small router over either protocol. A connection
 * that fails must not disturb the server, which later clients show.
 */
#include "server/http/protocol_detection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>

#include "tests/server/http_test_support.hpp"
#include "tests/support/http2_client.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::Protocol;

TEST(MatchPreface, DecidesAtTheFirstDifferingByte) {
  // The preface has 24 bytes: 23 matching ones are still undecided, and a wrong 24th makes the
  // connection HTTP/1.1. Bytes after a whole preface do not change the result.
  const std::string preface(http::kHttp2Preface);
  struct Case {
    std::string received;
    Protocol expected;
  } cases[] = {
      {"", Protocol::NeedMore},
      {"P", Protocol::NeedMore},
      {"PRI * HTTP/2.0\r\n", Protocol::NeedMore},
      {preface.substr(0, 23), Protocol::NeedMore},
      {preface, Protocol::Http2},
      {preface + std::string("\0\0\x12\x04", 4), Protocol::Http2},
      {"G", Protocol::Http1},
      {"GET / HTTP/1.0\r\n\r\n", Protocol::Http1},
      {"PO", Protocol::Http1},
      {"PRI * HTTP/1.1\r\n", Protocol::Http1},
      {preface.substr(0, 23) + "x", Protocol::Http1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::match_preface(c.received), c.expected) << ::testing::PrintToString(c.received);
  }
}

Router small_router() {
  Router router;
  router.add("GET", "/",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               co_return http::Response::with_body(200, "text/plain", "root");
             });
  return router;
}

TEST(ProtocolDetection, AShortHttp10RequestIsAnsweredWithoutWaitingForMoreBytes) {
  server::testing::TestServer server(small_router());
  server::testing::RawClient client(server.port());
  client.send("GET / HTTP/1.0\r\n\r\n");  // 18 bytes, fewer than the preface
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  EXPECT_EQ(response->body(), "root");
}

TEST(ProtocolDetection, AnHttp1RequestSentByteByByteIsServed) {
  server::testing::TestServer server(small_router());
  server::testing::RawClient client(server.port());
  // The first byte, G, already decides for HTTP/1.1; it must reach the parser too, or the request
  // line would begin with ET.
  for (char c : std::string("GET / HTTP/1.1\r\nhost: t\r\n\r\n")) client.send(std::string(1, c));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "root");
}

TEST(ProtocolDetection, APrefaceSplitOverReadsGoesToHttp2) {
  server::testing::TestServer server(small_router());
  // Of the 24 bytes, 23 leaves a single one for the next read, while 30 runs past the preface into
  // what follows it.
  for (std::size_t piece : {1u, 5u, 23u, 30u}) {
    plovrek::testing::Http2Client client(server.port(), piece);
    auto id = client.submit("GET", "/");
    ASSERT_TRUE(client.wait_closed(id)) << piece;
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "root");
  }
}

TEST(ProtocolDetection, ABrokenPrefaceOrABadFirstFrameEndsOnlyThatConnection) {
  server::testing::TestServer server(small_router());
  // The length is given because the text holds zero bytes, at which a C string would end: 9 bytes
  // of frame header and 5 of payload make 14.
  const std::string bad_settings("\x00\x00\x05\x04\x00\x00\x00\x00\x00xxxxx", 14);
  for (const std::string& bytes : {
           // Differs from the preface at byte 18: served as HTTP/1.1, which refuses it.
           std::string("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"),
           // A whole preface, then a SETTINGS frame of a size that is no multiple of 6.
           std::string(http::kHttp2Preface) + bad_settings,
       }) {
    server::testing::RawClient broken(server.port());
    broken.send(bytes);
    EXPECT_TRUE(broken.closed_by_server(3000ms));
  }
  // The same server must still take new connections of both protocols after the two broken ones.
  plovrek::testing::Http2Client client(server.port());
  auto id = client.submit("GET", "/");
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  server::testing::RawClient http1(server.port());
  http1.send("GET / HTTP/1.1\r\nhost: t\r\n\r\n");
  auto response = http1.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
}

}  // namespace
}  // namespace plovrek::server
