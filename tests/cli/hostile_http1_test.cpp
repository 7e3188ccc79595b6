// Hostile HTTP/1.1 clients against a running `plovrek serve`: oversized chunk trailers, heads
// whose framing could be read two ways, heads sent a byte a second, connections that never send
// anything, clients that close right after reading a streamed answer, and a shutdown with a
// partial head open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.hpp"
#include "tests/support/mock_answers.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/serve_config.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plovrek::testing::chat_body;
using plovrek::testing::close_wait_sockets;
using plovrek::testing::kMockChatAnswer;
using plovrek::testing::mock_sse_chunk;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::poll_until;
using plovrek::testing::raw_exchange;
using plovrek::testing::RawConnection;
using plovrek::testing::RawReply;
using plovrek::testing::ServeProcess;

// The client time-outs divided by this for the tests that wait for them: head and body 2 s,
// send 2 s, keep-alive idle 2.5 s.
constexpr const char* kTimeoutDivisor = "30";

// Fixture for the HTTP/1.1 tests: a scratch directory, a mock upstream answering /plain, and a
// factory for the server under test. A test starts the server itself, so it can choose the
// environment or change the upstream's answers beforehand.
class HostileHttp1 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plovrek::testing::fresh_test_dir("hostile");
    upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
  }
  void TearDown() override {
    // The directory holds the generated config and serve.log, so it is kept after a failure for
    // inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Both the default model and the keyword-routed one point at /plain, so whichever route a prompt
  // takes, the same mock answer comes back.
  fs::path write_config() {
    return plovrek::testing::write_keyword_routed_config(dir_ / "config.yaml",
                                                         {.plain_url = upstream_.url("/plain"),
                                                          .routed = "spare",
                                                          .routed_url = upstream_.url("/plain"),
                                                          .keyword = "spare",
                                                          .stream_passthrough = true,
                                                          .extra = ""});
  }

  // Builds the server without starting it; the caller must call start() and check it. `env` adds
  // variables for that one process. The object is returned as a temporary, so it is constructed
  // directly in the caller's variable and is neither copied nor moved.
  ServeProcess server(std::vector<std::pair<std::string, std::string>> env = {}) {
    return ServeProcess(PLOVREK_BINARY, write_config(), dir_ / "serve.log", std::move(env));
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
};

// Sends the trailers to both /metrics and the chat route, since one handler needs the request body
// and the other does not. After each refusal the process must still run and answer both routes on
// new connections.
TEST_F(HostileHttp1, OversizedTrailerGets431AndServingGoesOn) {
  ServeProcess serve = server();
  ASSERT_TRUE(serve.start()) << serve.log();
  const std::string body = chat_body("trailer", false);
  // A chunked body of one chunk, then the trailer.
  const auto request = [&](bool chat, const std::string& trailer) {
    // The /metrics request has no data, so its chunked body is only the last chunk and the
    // trailer.
    const std::string chunk = chat ? body : "";
    std::ostringstream out;
    out << (chat ? "POST /v1/chat/completions" : "GET /metrics")
        << " HTTP/1.1\r\nHost: x\r\nconnection: close\r\ncontent-type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n";
    // An empty chunk must be left out altogether: written with size 0 it would be the last chunk
    // and end the body early. Chunk sizes are hexadecimal, hence std::hex.
    if (!chunk.empty()) out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    // Trailer fields bring their own CRLF; the one added here is the blank line that ends the
    // trailer.
    out << "0\r\n" << trailer << "\r\n";
    return out.str();
  };
  struct Case {
    const char* name;
    std::string trailer;
    unsigned status;
  };
  // Both refused trailers pass 64 KiB (65,536 bytes) in different ways. The single field comes to
  // 5 + 65,534 + 2 = 65,541 bytes with its name and line end. The 2,000 small ones take 36 bytes
  // each plus the digits of their index, 72,000 + 6,890 = 78,890 in total, though no single one is
  // longer than 40. The third case shows that trailers as such are accepted.
  const Case cases[] = {
      {"one field of 65,534 bytes", "x-t: " + std::string(65534, 'a') + "\r\n", 431},
      {"many small fields past 64 KiB",
       [] {
         std::string many;
         for (int i = 0; i < 2000; ++i)
           many += "x-" + std::to_string(i) + ": " + std::string(30, 'b') + "\r\n";
         return many;
       }(),
       431},
      {"a small trailer", "x-checksum: 1234\r\n", 200},
  };
  for (const Case& c : cases) {
    for (const bool chat : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chat ? " on the chat route" : " on /metrics"));
      const RawReply reply = raw_exchange(serve.port(), request(chat, c.trailer));
      EXPECT_EQ(reply.status, c.status) << reply.head;
      // A dead server would fail the remaining requests for a reason unrelated to their own
      // checks, so the test stops here and prints the log.
      ASSERT_TRUE(serve.running()) << serve.log();
      // Still answering on a new connection.
      EXPECT_EQ(plovrek::testing::http_request(serve.port(), "GET", "/metrics").status, 200u);
      EXPECT_EQ(plovrek::testing::chat_request(serve.port(), "after").status, 200u);
    }
  }
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// Heads that a proxy in front could frame otherwise, each followed by bytes that read as a
// request of their own: exactly one 400 (501 for a coding the server does not decode), then the
// connection closes; nothing after the head is answered, and nothing reaches the upstream.
TEST_F(HostileHttp1, AmbiguousFramingGetsOneRefusalAndTheConnectionCloses) {
  // Sets plovrek::server to debug, because the cases below look for the reason of each refusal in
  // the log and not only for the status.
  ServeProcess serve = server({{"PLOVREK_LOG", "info,plovrek::server=debug"}});
  ASSERT_TRUE(serve.start()) << serve.log();
  const std::string smuggled = "GET /v1/usage HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chat = chat_body("smuggle", false);
  // Leaves the Host field to the caller, unlike `post`, so that the cases with no host and with
  // two hosts can be written. The embedded request follows directly after the blank line that ends
  // the head.
  const auto get = [&](const std::string& fields) {
    return "GET /metrics HTTP/1.1\r\n" + fields + "\r\n" + smuggled;
  };
  // Like `get`, puts the embedded request right behind the head; whatever a case appends to the
  // result comes after that request.
  const auto post = [&](const std::string& fields) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n" +
           fields + "\r\n" + smuggled;
  };
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
    const char* logged;
  };
  const Case cases[] = {
      {"gzip", get("Host: x\r\ntransfer-encoding: gzip\r\n"), 400,
       "transfer-encoding does not end in chunked"},
      {"xchunked", get("Host: x\r\ntransfer-encoding: xchunked\r\n"), 400,
       "transfer-encoding does not end in chunked"},
      {"chunked, chunked", get("Host: x\r\ntransfer-encoding: chunked, chunked\r\n"), 400,
       "chunked applied more than once"},
      {"chunked, gzip", get("Host: x\r\ntransfer-encoding: chunked, gzip\r\n"), 400,
       "transfer-encoding does not end in chunked"},
      {"identity", get("Host: x\r\ntransfer-encoding: identity\r\n"), 400,
       "transfer-encoding does not end in chunked"},
      {"gzip on the chat route", post("transfer-encoding: gzip\r\n"), 400,
       "transfer-encoding does not end in chunked"},
      {"gzip, chunked on the chat route",
       post("transfer-encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501,
       "a transfer coding other than chunked"},
      {"a folded length on the chat route", post("content-length:\r\n 0\r\n"), 400,
       "a header line folded onto the next"},
      {"two equal lengths on the chat route",
       post("content-length: " + std::to_string(chat.size()) +
            "\r\ncontent-length: " + std::to_string(chat.size()) + "\r\n") +
           chat,
       400, "more than one content-length field"},
      {"a list of lengths",
       post("content-length: " + std::to_string(chat.size()) + ", " + std::to_string(chat.size()) +
            "\r\n") +
           chat,
       400, "a list of lengths in content-length"},
      {"no host", get(""), 400, "no host field"},
      {"two hosts", get("Host: x\r\nHost: y\r\n"), 400, "more than one host field"},
      {"chunked in te", get("Host: x\r\nTE: gzip, chunked\r\n"), 400, "chunked listed in te"},
      {"transfer-encoding in HTTP/1.0",
       "POST /v1/chat/completions HTTP/1.0\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       400, "transfer-encoding in an HTTP/1.0 request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = raw_exchange(serve.port(), c.bytes);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_TRUE(reply.closed);
    // The body holds all that follows the first response head, so an answer to the embedded
    // request would show up here.
    EXPECT_EQ(reply.body, "") << "more was answered";
    // The log is polled because the line may become visible only after the client has its reply.
    EXPECT_TRUE(poll_until([&] { return serve.log().find(c.logged) != std::string::npos; }, 5s))
        << serve.log();
  }
  // Must come before the valid requests below, which do reach the upstream.
  EXPECT_TRUE(upstream_.requests().empty());
  // Sound framings on one kept-alive connection, pipelined: every request answered, in order.
  // (Prompts of their own, so the response cache never answers in the upstream's place.)
  const std::string chunk = chat_body("pipelined in chunks", false);
  std::ostringstream chunked;
  chunked << "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n"
          << std::hex << chunk.size() << "\r\n"
          << chunk << "\r\n0\r\n\r\n";
  const std::string whole = chat_body("pipelined by length", false);
  const std::string by_length =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
      "content-length: " +
      std::to_string(whole.size()) + "\r\n\r\n" + whole;
  // All three requests go out in one write, so the server has to find where each body ends to
  // locate the next request: first by chunks, then by content-length. Only the last one asks for
  // the connection to close.
  const RawReply pipelined = raw_exchange(
      serve.port(),
      chunked.str() + by_length + "GET /metrics HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(pipelined.status, 200u) << pipelined.head;
  // The first status line is in `head` and the later ones are in `body`, so the two are joined
  // again before counting.
  const std::string all = pipelined.head + "\r\n\r\n" + pipelined.body;
  std::size_t answers = 0;
  for (auto at = all.find("HTTP/1.1 200 "); at != std::string::npos;
       at = all.find("HTTP/1.1 200 ", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << all.substr(0, 2000);
  // The two chats; /metrics is answered by the server itself.
  EXPECT_EQ(upstream_.requests().size(), 2u);
  ASSERT_TRUE(serve.running()) << serve.log();
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// The value of the one /metrics series of `family` whose labels hold every one of `labels`.
std::string metric_value(const std::string& exposition, const std::string& family,
                         const std::vector<std::string>& labels) {
  // Scans the text exposition line by line and returns the first match as text. For example, a
  // line ending in `user_id="anonymous"} 2` gives "2". Labels are matched as substrings, so their
  // order in the line does not matter.
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The opening brace keeps out families whose names merely start with this one, as well as the
    // comment lines of the exposition.
    if (!line.starts_with(family + "{")) continue;
    bool all = true;
    for (const auto& label : labels) all = all && line.find(label) != std::string::npos;
    if (all) return line.substr(line.rfind(' ') + 1);
  }
  // A word instead of a number, so a missing series is not mistaken for a zero in a failed
  // comparison.
  return "absent";
}

// Breaks the body in two ways, by an invalid chunk size and by an early end, and expects the API's
// JSON error for both. The counters are read afterwards, so they must show exactly these two
// refusals.
TEST_F(HostileHttp1, UnreadableChatBodyGetsTheJsonRefusalAndIsCounted) {
  ServeProcess serve = server();
  ASSERT_TRUE(serve.start()) << serve.log();
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n";
  // Parsing without exceptions turns a body that is not JSON into a discarded value. That, or an
  // object without "error", yields null here, so the comparisons below fail with the body printed
  // instead of throwing.
  const auto error_of = [](const std::string& body) {
    const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    return value.is_object() && value.contains("error") ? value["error"] : nlohmann::json();
  };

  // "zz" stands where a hexadecimal chunk size belongs.
  const RawReply malformed =
      raw_exchange(serve.port(), head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(malformed.status, 400u) << malformed.head;
  EXPECT_EQ(error_of(malformed.body)["message"], "Failed to read request body: bad chunk")
      << malformed.body;
  EXPECT_EQ(error_of(malformed.body)["type"], "invalid_request_error") << malformed.body;

  // A client that stops sending mid-body and still reads.
  RawConnection leaving(serve.port());
  // Announces 1,000 bytes and sends 9. Only the sending side is then shut down, so the client can
  // still receive the refusal.
  ASSERT_TRUE(leaving.send_all(head + "content-length: 1000\r\n\r\n{\"model\":"));
  leaving.shutdown_send();
  std::string received;
  // The predicate never holds, so reading does not stop at the end of the head and the JSON body
  // is there to be parsed.
  EXPECT_TRUE(leaving.read(
      received, [](const std::string&) { return false; }, 10s));
  ASSERT_TRUE(received.starts_with("HTTP/1.1 400")) << received;
  EXPECT_EQ(error_of(received.substr(received.find("\r\n\r\n") + 4))["message"],
            "Failed to read request body: client closed the connection before the body was "
            "complete")
      << received;

  const std::string metrics = plovrek::testing::http_request(serve.port(), "GET", "/metrics").body;
  EXPECT_EQ(metric_value(metrics, "plovrek_errors_total",
                         {"error_type=\"validation_error\"", "user_id=\"anonymous\""}),
            "2")
      << metrics;
  EXPECT_EQ(metric_value(metrics, "plovrek_requests_total",
                         {"status_code=\"400\"", "endpoint=\"/v1/chat/completions\""}),
            "2")
      << metrics;
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  EXPECT_NE(serve.log().find("Failed to read request body"), std::string::npos) << serve.log();
}

// Opens three kinds of idle client: heads that trickle in, connections that send nothing, and
// connections that go quiet after one answer. The shortened time-outs must close all of them while
// the server keeps serving.
TEST_F(HostileHttp1, SlowHeadsAndSilentConnectionsAreClosedByTheTimeouts) {
  ServeProcess serve = server({{"PLOVREK_TEST_TIMEOUT_DIVISOR", kTimeoutDivisor}});
  ASSERT_TRUE(serve.start()) << serve.log();
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<RawConnection>> slow, silent, kept_alive;
  for (int i = 0; i < kEach; ++i) {
    slow.push_back(std::make_unique<RawConnection>(serve.port()));
    silent.push_back(std::make_unique<RawConnection>(serve.port()));
    ASSERT_TRUE(slow.back()->connected() && silent.back()->connected());
  }
  // A few that were answered once and then say nothing more.
  for (int i = 0; i < 10; ++i) {
    kept_alive.push_back(std::make_unique<RawConnection>(serve.port()));
    ASSERT_TRUE(kept_alive.back()->send_all("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string received;
    kept_alive.back()->read(
        received, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
        10s);
    ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  }

  // This head is 247 bytes long. At one byte a second it would take about four minutes, far beyond
  // the 20 s of the poll below, so a closed connection cannot be the result of a completed
  // request.
  const std::string head =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nx-padding: " + std::string(200, 'p') + "\r\n\r\n";
  // A byte arrives each second, more often than the 2 s head time-out. The connections therefore
  // close only if that limit covers the head as a whole and does not start again with each byte.
  std::size_t sent = 0;
  auto next_byte = Clock::now();
  const auto all_closed = [&](std::vector<std::unique_ptr<RawConnection>>& group) {
    bool all = true;
    // closed_by_peer() stands before `all` so that it is called for each connection of the group;
    // the other way round, the first open one would short-circuit the rest.
    for (auto& c : group) all = c->closed_by_peer() && all;
    return all;
  };
  const bool closed = poll_until(
      [&] {
        if (Clock::now() >= next_byte && sent < head.size()) {
          // The result is ignored on purpose: some of these connections may already have been
          // closed by the server.
          for (auto& c : slow) c->send_all(head.substr(sent, 1));
          ++sent;
          // Advances from the planned time, not from now, so a slow round does not stretch the
          // schedule; the following rounds catch up.
          next_byte += 1s;
        }
        return all_closed(slow) && all_closed(silent) && all_closed(kept_alive);
      },
      20s);
  EXPECT_TRUE(closed) << "after " << sent << " bytes of the slow heads";
  EXPECT_LT(sent, head.size()) << "the slow heads were completed before they were closed";
  // The server itself goes on.
  EXPECT_EQ(plovrek::testing::chat_request(serve.port(), "still there").status, 200u);
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// Many short-lived clients read streamed answers and hang up immediately. A socket whose peer has
// closed stays in CLOSE-WAIT until the server closes its own end, so any that remain show
// connections the server has not let go of.
TEST_F(HostileHttp1, KeepAliveStreamsLeaveNoSocketInCloseWait) {
  std::vector<std::pair<MockResponse::Delay, std::string>> events = {
      {0ms, mock_sse_chunk("Hel")}, {0ms, mock_sse_chunk("lo")}, {0ms, "data: [DONE]\n\n"}};
  // Takes the place of the JSON answer registered in SetUp, so the chats here are answered with a
  // stream of events.
  upstream_.on("/plain", MockResponse::sse(events));
  ServeProcess serve = server();
  ASSERT_TRUE(serve.start()) << serve.log();
  const std::string body = chat_body("stream please", true);
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "content-type: application/json\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  // Connection j takes 1 + j % 3 streamed answers, reads each to its last chunk and closes at
  // once after the last: the moment the server's watch of the peer races the end of the stream.
  constexpr int kConnections = 1000;  // 2,000 streams
  constexpr int kThreads = 8;
  int streams = 0;
  // Over 1,000 connections, j % 3 is 0 for 334, 1 for 333 and 2 for 333, which gives 1,000 + 333 +
  // 666 = 1,999 expected streams.
  for (int j = 0; j < kConnections; ++j) streams += 1 + j % 3;
  std::atomic<int> next{0};
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      // The shared counter hands each connection number to exactly one thread; a thread ends when
      // it draws a number past the last.
      for (int j = next.fetch_add(1); j < kConnections; j = next.fetch_add(1)) {
        RawConnection connection(serve.port());
        for (int k = 0; k < 1 + j % 3; ++k) {
          if (!connection.send_all(request)) break;
          std::string received;
          connection.read(
              received, [](const std::string& r) { return r.ends_with("\r\n0\r\n\r\n"); }, 10s);
          // After an incomplete answer the connection is given up, and its remaining streams are
          // missing from `complete`, which fails the total below.
          if (!received.ends_with("\r\n0\r\n\r\n")) break;
          if (received.find("[DONE]") != std::string::npos) ++complete;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(complete.load(), streams);
  int lingering = -1;
  EXPECT_TRUE(poll_until(
      [&] {
        // Stored outside the lambda so that the failure message can report the last count; -1
        // would mean it was never taken.
        lingering = close_wait_sockets(serve.port());
        return lingering == 0;
      },
      5s))
      << lingering << " sockets of the server in CLOSE-WAIT";
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// Covers the three states in which no complete request is pending: nothing sent, a first head cut
// off, and a second head cut off after an answered request.
TEST_F(HostileHttp1, SigtermClosesConnectionsWithoutACompleteHeadAtOnce) {
  ServeProcess serve = server();
  ASSERT_TRUE(serve.start()) << serve.log();
  RawConnection silent(serve.port());
  RawConnection partial_first(serve.port());
  // The blank line is missing, so this head stays open.
  ASSERT_TRUE(partial_first.send_all("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  RawConnection partial_second(serve.port());
  // The first request is complete and the second breaks off in the middle of its path, in the same
  // write. Waiting for the first answer puts the connection in its kept-alive state before the
  // shutdown.
  ASSERT_TRUE(partial_second.send_all("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /metr"));
  std::string received;
  partial_second.read(
      received, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s);
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  // Connections are accepted in order: this answer means the ones above were accepted too.
  ASSERT_EQ(plovrek::testing::http_request(serve.port(), "GET", "/metrics").status, 200u);

  // Kept open, these connections would hold the exit until the 30 s drain cut; the bound leaves
  // room for a loaded machine's slow exit of a sanitized server.
  const auto signalled = Clock::now();
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  EXPECT_LT(Clock::now() - signalled, 10s);
}

}  // namespace
