// More faults around a running `plovrek serve`: SIGKILL under load with persistence on, clients
// that leave a streamed answer after its first event, and a battery of malformed, wrong and
// oversized bearer tokens sent as raw bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.hpp"
#include "tests/support/http2_client.hpp"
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
using plovrek::testing::HttpReply;
using plovrek::testing::kMockChatAnswer;
using plovrek::testing::mock_sse_chunk;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::open_descriptors;
using plovrek::testing::poll_until;
using plovrek::testing::raw_exchange;
using plovrek::testing::RawConnection;
using plovrek::testing::RawReply;
using plovrek::testing::ServeProcess;
using plovrek::testing::total_requests;

// Both secrets mix upper and lower case, so rows that change nothing but the case, such as
// "bob-secret-2" or "ALICE-SECRET-1", show whether the comparison is exact.
constexpr const char* kAlice = "alice-Secret-1";
constexpr const char* kBob = "Bob-Secret-2";

// Compared with the whole reply body byte for byte, so the order of the keys and the lack of
// spaces count. The HTTP/1.1 and HTTP/2 tables share it, which also holds the two protocols to one
// answer.
constexpr const char* kUnauthorizedBody =
    R"({"error":{"message":"Invalid or missing authentication token",)"
    R"("type":"invalid_request_error","code":"invalid_api_key"}})";
// Same type and code as the body above; the message and the status (400 instead of 401) are what
// set this refusal apart.
constexpr const char* kTwoHeadersBody =
    R"({"error":{"message":"More than one authorization header",)"
    R"("type":"invalid_request_error","code":"invalid_api_key"}})";

// Each test works in its own directory, which holds the config, the logs and the usage database.
// Servers are locals of the test bodies, so they are gone before TearDown removes the directory
// and before the mock upstream they talk to is destroyed.
class FaultBattery : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plovrek::testing::fresh_test_dir("battery"); }
  void TearDown() override {
    // A failed test leaves its directory behind, so the server's log and database can still be
    // looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Model `plain` at /plain answers everything; requests mentioning "paced" go to model `paced`
  // at /paced.
  fs::path write_config(const std::string& extra) {
    // `extra` is for whole top-level YAML sections, each ending in a newline. The path is the same
    // on every call, so a second call in one test would replace the first configuration.
    return plovrek::testing::write_keyword_routed_config(dir_ / "config.yaml",
                                                         {.plain_url = upstream_.url("/plain"),
                                                          .routed = "paced",
                                                          .routed_url = upstream_.url("/paced"),
                                                          .keyword = "paced",
                                                          .stream_passthrough = true,
                                                          .extra = extra});
  }

  // Two users in a tokens file: alice with kAlice, bob with kBob.
  ServeProcess authenticated_server() {
    // The server is returned without being started; callers do that themselves, so that a failed
    // start ends their test with the log in the message.
    upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
    const fs::path tokens = dir_ / "tokens.yaml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server can read it.
    std::ofstream(tokens) << "tokens:\n"
                             "  - id: alice\n"
                             "    secret:\n"
                             "      env: ALICE_TOKEN\n"
                             "  - id: bob\n"
                             "    secret:\n"
                             "      env: BOB_TOKEN\n";
    // The secrets travel in the child's environment alone; the tokens file names the two
    // variables, not their values.
    return ServeProcess(
        PLOVREK_BINARY,
        write_config("auth:\n  enabled: true\n  tokens_file: " + tokens.string() + "\n"),
        dir_ / "serve.log", {{"ALICE_TOKEN", kAlice}, {"BOB_TOKEN", kBob}});
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
};

// The clients keep their own record of what was answered and when. After the kill a second server
// opens the same database, and its total must lie between the answers old enough to have been
// flushed and the requests ever sent.
TEST_F(FaultBattery, KillNineUnderLoadLosesAtMostOneFlushInterval) {
  upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
  constexpr auto kFlushInterval = 1s;
  // A flush that was under way at the kill, and a loaded machine's timer, get this much more.
  constexpr auto kSlack = 1s;
  const fs::path config =
      write_config("persistence:\n  enabled: true\n  path: " + (dir_ / "usage.db").string() +
                   "\n  flush_interval_seconds: 1\n");

  // Clients append under the mutex while they run. After the joins a single thread is left, so the
  // counting below reads it without a lock.
  std::vector<Clock::time_point> answered;  // when each complete answer arrived
  // Raised before each request goes out, so it also covers requests the server counted but whose
  // answer was lost in the kill. That makes it a true upper bound.
  std::atomic<int> sent{0};
  Clock::time_point killed_at;
  {
    // The inner block ends the first server's lifetime before the second one is started on the
    // same database.
    ServeProcess server(PLOVREK_BINARY, config, dir_ / "serve.log");
    ASSERT_TRUE(server.start()) << server.log();
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          ++sent;
          const HttpReply reply = plovrek::testing::chat_request(server.port(), "hello there");
          // Requests that fail, as they do once the server is dead, are left out of the record;
          // `continue` goes back to the check of `stop`, so the thread can still end.
          if (reply.status != 200) continue;
          std::lock_guard lock(mutex);
          answered.push_back(Clock::now());
        }
      });
    }
    std::this_thread::sleep_for(5s);
    // Taken before the signal is sent, so it is never later than the real kill and the cut-off
    // computed from it errs on the early side.
    killed_at = Clock::now();
    server.kill();
    // Set after the kill, so that the load is still running when the process dies. The clients
    // then get errors, see the flag and can be joined.
    stop = true;
    for (auto& c : clients) c.join();
  }
  // With the kill 5 s into the load, the cut-off lies at 3 s: an answer that arrived at 2.9 s must
  // be in the database, one from 3.5 s may be missing.
  const auto safe_before = killed_at - kFlushInterval - kSlack;
  const auto flushed_for_sure = std::count_if(answered.begin(), answered.end(),
                                              [&](Clock::time_point t) { return t < safe_before; });
  // With a count of zero the lower bound below would hold for any total, even for a database that
  // was never written.
  ASSERT_GT(flushed_for_sure, 0) << "no answer early enough to be flushed";

  ServeProcess restarted(PLOVREK_BINARY, config, dir_ / "serve2.log");
  ASSERT_TRUE(restarted.start()) << restarted.log();
  // Tells a restored total apart from one that merely looks plausible: the log must say that the
  // database was read at start.
  EXPECT_NE(restarted.log().find("restored persisted usage"), std::string::npos) << restarted.log();
  const HttpReply usage = plovrek::testing::http_request(restarted.port(), "GET", "/v1/usage");
  ASSERT_EQ(usage.status, 200u) << usage.body;
  const double total = total_requests(usage);
  EXPECT_GE(total, static_cast<double>(flushed_for_sure))
      << answered.size() << " answered, " << flushed_for_sure << " of them before the last "
      << "interval; " << usage.body;
  // Catches usage counted twice, for instance a flush added again on top of what was already
  // stored.
  EXPECT_LE(total, static_cast<double>(sent.load())) << usage.body;

  // The restored server goes on counting and stops cleanly.
  EXPECT_EQ(plovrek::testing::chat_request(restarted.port(), "hello again").status, 200u);
  const HttpReply after = plovrek::testing::http_request(restarted.port(), "GET", "/v1/usage");
  // Exactly one more: the chat request just above counts, while the two reads of /v1/usage do not.
  EXPECT_EQ(total_requests(after), total + 1) << after.body;
  EXPECT_EQ(restarted.stop(), 0) << restarted.log();
}

// Six clients leave in turn, three by close and three by reset. After each the upstream transfer
// must end, and at the end the server may hold no more descriptors than before.
TEST_F(FaultBattery, ClientLeavingAStreamAbortsTheUpstreamAndReleasesDescriptors) {
  // Buffered requests to /plain in this test are fed from this event stream too, since it is what
  // the mock has for that path.
  upstream_.on("/plain", MockResponse::sse({{0ms, mock_sse_chunk("Hel")},
                                            {0ms, mock_sse_chunk("lo")},
                                            {0ms, "data: [DONE]\n\n"}}));
  std::vector<std::pair<MockResponse::Delay, std::string>> paced;
  // 300 events 100 ms apart make a stream of about 30 s. The waits below last 5 s, so an upstream
  // connection seen closed in that time was cut and did not simply run out.
  for (int i = 0; i < 300; ++i) paced.emplace_back(100ms, mock_sse_chunk(std::to_string(i) + " "));
  paced.emplace_back(0ms, "data: [DONE]\n\n");
  upstream_.on("/paced", MockResponse::sse(paced));

  ServeProcess server(PLOVREK_BINARY, write_config(""), dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();
  // The nested braces after "messages" build an array with one object in it: the pairs "role" and
  // "content" form the object, the braces around them the array.
  auto stream_body = [](const std::string& text) {
    return nlohmann::json{
        {"model", "auto"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", text}}}}}
        .dump();
  };
  // Written out by hand because the client has to leave in the middle of the answer, which a
  // helper that returns a finished reply cannot do. The content-length must match the body, or the
  // server would wait for more or read too little.
  auto stream_request = [&](const std::string& text) {
    const std::string body = stream_body(text);
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "content-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  // A complete stream and a buffered answer first, so pools and threads exist before counting.
  const HttpReply warm = plovrek::testing::http_request(server.port(), "POST",
                                                        "/v1/chat/completions", stream_body("hi"));
  ASSERT_EQ(warm.status, 200u) << warm.body;
  ASSERT_NE(warm.body.find("data: [DONE]"), std::string::npos) << warm.body;
  ASSERT_EQ(plovrek::testing::chat_request(server.port(), "hi").status, 200u);
  // The baseline is taken again until two readings 300 ms apart agree. With 14, then 12, then 12,
  // the first pass stores 12 and fails, the second finds no change and ends. A baseline read too
  // early could be too high and hide a leak.
  int before = open_descriptors(server.pid());
  ASSERT_TRUE(poll_until(
      [&] {
        std::this_thread::sleep_for(300ms);
        const int now = open_descriptors(server.pid());
        const bool settled = now == before;
        before = now;
        return settled;
      },
      10s));

  struct Leave {
    const char* name;
    bool reset;  // a reset instead of an orderly close
  };
  const Leave leaves[] = {{"orderly close", false}, {"reset", true}};
  // Grows over all rounds, because the mock's list of requests keeps the earlier ones: after the
  // second departure two closed transfers are expected, not one.
  std::size_t paced_requests = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Leave& leave : leaves) {
      SCOPED_TRACE(std::string(leave.name) + ", round " + std::to_string(round));
      RawConnection client(server.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send_all(stream_request("paced please")));
      std::string received;
      // Reads until one whole event is there, meaning a "data: " and a blank line somewhere after
      // it. Leaving any earlier could test a client that goes before the stream has begun.
      client.read(
          received,
          [](const std::string& r) {
            const auto data = r.find("data: ");
            return data != std::string::npos && r.find("\n\n", data) != std::string::npos;
          },
          10s);
      ASSERT_NE(received.find("data: "), std::string::npos) << received;
      ++paced_requests;
      // An orderly close and a reset reach the server in different ways, as an end of input or as
      // a socket error, so both must lead to the abort.
      if (leave.reset) {
        client.abort();
      } else {
        client.close();
      }
      // Waiting here, before the next client connects, ties a failure to the departure named in
      // the trace. It also means that no more than one paced stream is open at a time.
      EXPECT_TRUE(upstream_.wait_until(
          [&](const auto& requests) {
            std::size_t closed = 0;
            for (const auto& r : requests) {
              if (r.target == "/paced" && r.client_closed) ++closed;
            }
            return closed == paced_requests;
          },
          5s))
          << "the upstream transfer went on after the client left";
    }
  }
  // Declared outside the lambda so the failure message can show the last reading.
  int after = -1;
  EXPECT_TRUE(poll_until(
      [&] {
        after = open_descriptors(server.pid());
        // A negative reading is no count and must not pass as "fewer than before". Fewer
        // descriptors than the baseline are fine, since idle connections may have been dropped
        // meanwhile.
        return after >= 0 && after <= before;
      },
      10s))
      << "open descriptors: " << before << " before, " << after << " after";

  // Still serving, streamed and buffered.
  const HttpReply stream = plovrek::testing::http_request(
      server.port(), "POST", "/v1/chat/completions", stream_body("hi"));
  EXPECT_EQ(stream.status, 200u);
  EXPECT_NE(stream.body.find("data: [DONE]"), std::string::npos) << stream.body;
  EXPECT_EQ(plovrek::testing::chat_request(server.port(), "hi").status, 200u);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Each row goes as raw bytes to a route that calls the upstream and to one that does not, so a
// check missing from either of them shows.
TEST_F(FaultBattery, OnlyExactBearerTokensPass) {
  ServeProcess server = authenticated_server();
  const std::string alice = kAlice;
  const std::string bob = kBob;
  ASSERT_TRUE(server.start()) << server.log();

  // The 64 KiB header outgrows the HTTP layer's 64 KiB limit for the whole request head, which
  // refuses it before any route or check runs. Bytes that HTTP/1.1 forbids in a header value
  // (control characters) make the request malformed: refused the same way, with 400. Blanks
  // around a value are not part of it. Two headers get 400 whatever they hold.
  constexpr unsigned kAuthRefused = 401;
  // Malformed requests and doubled headers share the status 400; the body is compared for the
  // doubled ones alone.
  constexpr unsigned kMalformed = 400;
  constexpr unsigned kTwoHeaders = 400;
  constexpr unsigned kHeadTooLarge = 431;
  struct Case {
    const char* name;
    // A std::string rather than a C string, because some rows contain a NUL byte that would
    // otherwise cut the header short.
    std::string header_lines;  // raw, each ending in CRLF
    unsigned status;
  };
  // The sizes sit on either side of the head limit: 49152 bytes of token leave room for the other
  // header lines, while 65536 bytes fill the limit before the header's name is added. The prefix
  // row cuts the 14 characters of alice's token to 13, dropping the final "1".
  const Case cases[] = {
      {"no header", "", kAuthRefused},
      {"lower-case scheme", "authorization: bearer " + alice + "\r\n", kAuthRefused},
      {"upper-case scheme", "authorization: BEARER " + alice + "\r\n", kAuthRefused},
      {"two spaces", "authorization: Bearer  " + alice + "\r\n", kAuthRefused},
      {"tab for the space", "authorization: Bearer\t" + alice + "\r\n", kAuthRefused},
      {"no space", "authorization: Bearer" + alice + "\r\n", kAuthRefused},
      {"scheme only", "authorization: Bearer \r\n", kAuthRefused},
      {"token alone", "authorization: " + alice + "\r\n", kAuthRefused},
      {"other scheme", "authorization: Basic " + alice + "\r\n", kAuthRefused},
      {"other user's token in other case", "authorization: Bearer bob-secret-2\r\n", kAuthRefused},
      {"own token upper-cased", "authorization: Bearer ALICE-SECRET-1\r\n", kAuthRefused},
      {"prefix of a token", "authorization: Bearer " + alice.substr(0, 13) + "\r\n", kAuthRefused},
      {"token extended", "authorization: Bearer " + alice + "1\r\n", kAuthRefused},
      {"two tokens", "authorization: Bearer " + alice + " " + bob + "\r\n", kAuthRefused},
      {"utf-8 byte after the token", "authorization: Bearer " + alice + "\xc3\xa9\r\n",
       kAuthRefused},
      {"wrong first of two headers",
       "authorization: Bearer nope\r\nauthorization: Bearer " + alice + "\r\n", kTwoHeaders},
      {"right first of two headers",
       "authorization: Bearer " + alice + "\r\nauthorization: Bearer nope\r\n", kTwoHeaders},
      {"the same token twice",
       "authorization: Bearer " + alice + "\r\nauthorization: Bearer " + alice + "\r\n",
       kTwoHeaders},
      {"48 KiB token", "authorization: Bearer " + std::string(48 * 1024, 'a') + "\r\n",
       kAuthRefused},
      {"trailing newline", "authorization: Bearer " + alice + "\n\r\n", kMalformed},
      {"trailing carriage return", "authorization: Bearer " + alice + "\r\r\n", kMalformed},
      {"trailing NUL", "authorization: Bearer " + alice + std::string(1, '\0') + "\r\n",
       kMalformed},
      {"NUL inside", "authorization: Bearer alice" + std::string(1, '\0') + "-Secret-1\r\n",
       kMalformed},
      {"DEL after the token", "authorization: Bearer " + alice + "\x7f\r\n", kMalformed},
      {"64 KiB token", "authorization: Bearer " + std::string(64 * 1024, 'a') + "\r\n",
       kHeadTooLarge},
      {"exact token of alice", "authorization: Bearer " + alice + "\r\n", 200},
      {"exact token of bob", "authorization: Bearer " + bob + "\r\n", 200},
      {"header name in capitals", "AUTHORIZATION: Bearer " + bob + "\r\n", 200},
      {"trailing space", "authorization: Bearer " + alice + " \r\n", 200},
      {"trailing tab", "authorization: Bearer " + alice + "\t\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A prompt of its own, so the response cache never answers in the upstream's place.
    const std::string body =
        nlohmann::json{{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", c.name}}}}}
            .dump();
    for (const std::string target : {"/v1/chat/completions", "/v1/usage"}) {
      const bool chat = target == "/v1/chat/completions";
      // The tested lines stand between Host and connection, so a row without a header still gives
      // a valid head. "connection: close" asks the server to end the connection after its answer,
      // which `reply.closed` then checks.
      const std::string request = std::string(chat ? "POST " : "GET ") + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header_lines +
                                  "connection: close\r\n" +
                                  (chat ? "content-type: application/json\r\ncontent-length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body
                                        : "\r\n");
      const RawReply reply = raw_exchange(server.port(), request);
      EXPECT_EQ(reply.status, c.status) << target << "\n" << reply.head << "\n" << reply.body;
      EXPECT_TRUE(reply.closed) << target;
      if (c.status == kAuthRefused) {
        EXPECT_EQ(reply.body, kUnauthorizedBody) << target;
      }
      // A CRLF before "authorization:" occurs only when a second such header follows the first, as
      // the text itself starts with the first one. This picks out the three rows with two headers.
      if (c.header_lines.find("\r\nauthorization:") != std::string::npos) {
        EXPECT_EQ(reply.body, kTwoHeadersBody) << target;
      }
      // The usage route answers 200 with a body of its own, so the mock's text is looked for in
      // chat replies alone.
      if (c.status == 200 && chat) {
        EXPECT_NE(reply.body.find("Hello from the mock."), std::string::npos) << reply.body;
      }
    }
  }
  // Only the chat requests with an exact token reached the upstream.
  std::size_t chats = 0;
  // The comparison adds 1 or 0. The five expected are the two exact tokens, the header name in
  // capitals and the trailing space and tab; every refused row and every usage request must add
  // nothing.
  for (const auto& r : upstream_.requests()) chats += r.target == "/plain";
  EXPECT_EQ(chats, 5u);
  EXPECT_TRUE(server.running());
  const std::string log = server.log();
  // The search is for the secrets as configured, after rows that sent them in good, malformed and
  // doubled headers. The log was copied before the stop, so lines written during shutdown are not
  // part of it.
  EXPECT_EQ(log.find(alice), std::string::npos) << "a token reached the log";
  EXPECT_EQ(log.find(bob), std::string::npos) << "a token reached the log";
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The same checks over HTTP/2. Fields that RFC 9113 forbids (control characters) make the stream
// malformed: it is reset before any route runs. Blanks at the ends of a value, which RFC 9113
// forbids too, are trimmed instead, as HTTP/1.1 trims them, so that one header gets one answer
// over either protocol. (Heads over 64 KiB are left to the HTTP/1.1 table: the HTTP/2 client
// library will not send them.)
TEST_F(FaultBattery, OnlyExactBearerTokensPassOverHttp2) {
  ServeProcess server = authenticated_server();
  ASSERT_TRUE(server.start()) << server.log();
  const std::string alice = kAlice;
  // Each outcome stands for a status together with its body or stream error, checked in the switch
  // below.
  enum class Outcome { Refused, TwoHeaders, Reset, Passed };
  struct Case {
    const char* name;
    // An empty list sends no authorization field, two entries send two separate fields. Their
    // order is kept, which the "first of two" rows depend on.
    std::vector<std::string> values;  // of the authorization fields
    Outcome outcome;
  };
  const Case cases[] = {
      {"no header", {}, Outcome::Refused},
      {"lower-case scheme", {"bearer " + alice}, Outcome::Refused},
      {"two spaces", {"Bearer  " + alice}, Outcome::Refused},
      {"other user's token in other case", {"Bearer bob-secret-2"}, Outcome::Refused},
      {"utf-8 byte after the token", {"Bearer " + alice + "\xc3\xa9"}, Outcome::Refused},
      {"48 KiB token", {"Bearer " + std::string(48 * 1024, 'a')}, Outcome::Refused},
      {"wrong first of two headers", {"Bearer nope", "Bearer " + alice}, Outcome::TwoHeaders},
      {"right first of two headers", {"Bearer " + alice, "Bearer nope"}, Outcome::TwoHeaders},
      {"trailing newline", {"Bearer " + alice + "\n"}, Outcome::Reset},
      {"trailing NUL", {"Bearer " + alice + std::string(1, '\0')}, Outcome::Reset},
      {"trailing space", {"Bearer " + alice + " "}, Outcome::Passed},
      {"trailing tab", {"Bearer " + alice + "\t"}, Outcome::Passed},
      {"exact token of alice", {"Bearer " + alice}, Outcome::Passed},
      {"exact token of bob", {std::string("Bearer ") + kBob}, Outcome::Passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        nlohmann::json{{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", c.name}}}}}
            .dump();
    // A new connection for each row, so a stream reset or leftover header state from one row
    // cannot affect the next.
    plovrek::testing::Http2Client client(server.port());
    plovrek::testing::Http2Client::Headers headers = {{"content-type", "application/json"}};
    for (const auto& value : c.values) headers.emplace_back("authorization", value);
    const auto id = client.submit("POST", "/v1/chat/completions", headers, body);
    // The result is read only once the stream is closed. A hang ends the whole test here instead
    // of being taken for an empty reply.
    ASSERT_TRUE(client.wait_closed(id, 10s));
    const auto& result = client.stream(id);
    switch (c.outcome) {
      case Outcome::Refused:
        EXPECT_EQ(result.status, 401) << result.body;
        EXPECT_EQ(result.body, kUnauthorizedBody);
        break;
      case Outcome::TwoHeaders:
        EXPECT_EQ(result.status, 400) << result.body;
        EXPECT_EQ(result.body, kTwoHeadersBody);
        break;
      case Outcome::Reset:
        // All three checks are needed: no status arrived, the reset came from the server's side,
        // and its code is the expected one. A lost connection would otherwise look much like a
        // refusal.
        EXPECT_EQ(result.status, 0) << result.body;
        EXPECT_TRUE(result.reset_by_server);
        EXPECT_EQ(result.close_error, 1u);  // PROTOCOL_ERROR
        break;
      case Outcome::Passed:
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_NE(result.body.find("Hello from the mock."), std::string::npos) << result.body;
        break;
    }
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
