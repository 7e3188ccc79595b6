// `plovrek serve` against upstreams that behave as attackers or broken providers would: answers
// without end or announced far beyond any sane size, and error bodies that echo the bearer key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/chat_requests.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovrek::testing::bare_chat_body;
using plovrek::testing::HttpReply;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::RecordedRequest;
using plovrek::testing::ServeProcess;

constexpr const char* kKey = "sk-hostile-test-Key-0123456789abcdef";
// What one hostile answer may add to the server's resident size. (The growth is checked, not the
// size: a sanitized build's idle server alone is larger than this.)
constexpr std::size_t kRssGrowthLimitBytes =
    (std::size_t{200} << 20) * plovrek::testing::kResidentGrowthFactor;

std::size_t resident_bytes(pid_t pid) { return plovrek::testing::status_bytes(pid, "VmRSS"); }

// The highest resident size of a process seen while the sampler lives.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            sample(pid);
            std::this_thread::sleep_for(10ms);
          }
          sample(pid);
        }) {}
  ~PeakRss() { finish(); }

  std::size_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  void sample(pid_t pid) {
    const std::size_t now = resident_bytes(pid);
    if (now > peak_.load()) peak_ = now;
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

class HostileUpstream : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plovrek::testing::fresh_test_dir("hostile"); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Model `plain` at /plain with the key kKey (and `spare`, reached only by a rule for the word
  // spare). The endpoint time-out is long, so only the answer cap can end an endless answer
  // within the client's 20 s.
  ServeProcess server() {
    const fs::path config = dir_ / "config.yaml";
    std::ofstream(config) << "version: \"v0.1\"\n"
                             "defaults:\n"
                             "  default_model: plain\n"
                             "  stream_passthrough: true\n"
                             "models:\n"
                             "  - name: plain\n"
                             "    provider: openai\n"
                             "    access_key: {env: HOSTILE_PROVIDER_KEY}\n"
                             "    endpoints:\n"
                             "      - url: "
                          << upstream_.url("/plain")
                          << "\n"
                             "        timeout_ms: 60000\n"
                             "  - name: spare\n"
                             "    provider: openai\n"
                             "    endpoints:\n"
                             "      - url: "
                          << upstream_.url("/spare")
                          << "\n"
                             "signals:\n"
                             "  keyword:\n"
                             "    - name: spare\n"
                             "      keywords: [\"spare\"]\n"
                             "rules:\n"
                             "  - name: spare\n"
                             "    priority: 100\n"
                             "    conditions:\n"
                             "      - signal: keyword.spare\n"
                             "        value: true\n"
                             "    action:\n"
                             "      strategy: default\n"
                             "      primary_model: spare\n";
    // AddressSanitizer keeps up to 256 MiB of freed memory resident by default; a small
    // quarantine lets the resident size show what the server itself holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
        "quarantine_size_mb=16";
    return ServeProcess(
        PLOVREK_BINARY, config, dir_ / "serve.log",
        {{"HOSTILE_PROVIDER_KEY", kKey}, {"PLOVREK_LOG", "debug"}, {"ASAN_OPTIONS", asan_options}});
  }

  // One chat request while the server's resident size is sampled; the peak goes to `peak`.
  HttpReply sampled_request(const ServeProcess& server, bool stream, std::size_t& peak) {
    PeakRss sampler(server.pid());
    HttpReply reply = plovrek::testing::http_request(server.port(), "POST", "/v1/chat/completions",
                                                     bare_chat_body("hello there", stream));
    peak = sampler.finish();
    return reply;
  }

  plovrek::testing::EnvGuard env_;
  fs::path dir_;
  MockUpstream upstream_;
};

struct EndlessCase {
  const char* name;
  MockResponse answer;
  bool stream_request;
};

TEST_F(HostileUpstream, EndlessOrHugeAnswersFailFastWithBoundedMemory) {
  MockResponse announced = MockResponse::endless(std::string(64 * 1024, 'x'), "application/json");
  announced.headers.emplace_back("content-length", "2147483648");
  std::string events;
  while (events.size() < 64 * 1024) {
    events += R"(data: {"choices":[{"index":0,"delta":{"content":"more "}}]})"
              "\n\n";
  }
  const EndlessCase cases[] = {
      {"2 GiB announced, buffered request", announced, false},
      {"endless event stream, buffered request", MockResponse::endless(events, "text/event-stream"),
       false},
      {"endless JSON, stream request",
       MockResponse::endless(R"({"choices":[{"text":")" + std::string(64 * 1024, 'y'),
                             "application/json"),
       true},
  };
  upstream_.on("/plain", MockResponse::json("{}"));
  ServeProcess serve = server();
  ASSERT_TRUE(serve.start()) << serve.log();
  for (const EndlessCase& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.on("/plain", c.answer);
    const std::size_t before = upstream_.requests().size();
    const std::size_t idle = resident_bytes(serve.pid());
    std::size_t peak = 0;
    const HttpReply reply = sampled_request(serve, c.stream_request, peak);
    EXPECT_GE(reply.status, 500u) << reply.body;
    EXPECT_LT(peak, idle + kRssGrowthLimitBytes) << "idle " << idle << ", peak " << peak;
    // The transfer was cut, not read to the end of the client's patience.
    EXPECT_TRUE(upstream_.wait_until(
        [before](const std::vector<RecordedRequest>& requests) {
          if (requests.size() <= before) return false;
          for (std::size_t i = before; i < requests.size(); ++i) {
            if (!requests[i].client_closed) return false;
          }
          return true;
        },
        10s));
  }
  // Nothing was cached: the same request goes upstream again, and the server still answers.
  upstream_.on("/plain", MockResponse::json(R"({"choices":[{"index":0,"message":)"
                                            R"({"role":"assistant","content":"fine"}}]})"));
  const HttpReply after = plovrek::testing::chat_request(serve.port(), "hello there");
  EXPECT_EQ(after.status, 200u) << after.body;
  EXPECT_NE(after.body.find("fine"), std::string::npos) << after.body;
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

TEST_F(HostileUpstream, EchoedKeyReachesNoLogLine) {
  upstream_.on_request("/plain", [](const RecordedRequest& request) {
    const std::string authorization = request.header("authorization").value_or("");
    nlohmann::json body = {
        {"error",
         {{"message", "Invalid credentials: authorization: " + authorization +
                          "; key=" + authorization.substr(authorization.find(' ') + 1)},
          {"type", "invalid_request_error"}}}};
    return MockResponse::json(body.dump(), 401);
  });
  ServeProcess serve = server();
  ASSERT_TRUE(serve.start()) << serve.log();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream request" : "buffered request");
    const HttpReply reply = plovrek::testing::http_request(
        serve.port(), "POST", "/v1/chat/completions", bare_chat_body("hello there", stream));
    // The provider refused plovrek's key: the client is told so, without the upstream's body.
    EXPECT_EQ(reply.status, 502u) << reply.body;
    EXPECT_NE(reply.body.find("upstream_auth_error"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(kKey), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("Invalid credentials"), std::string::npos) << reply.body;
  }
  ASSERT_EQ(upstream_.requests().size(), 2u);
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  const std::string log = serve.log();
  EXPECT_NE(log.find("Upstream model error response"), std::string::npos) << log;
  EXPECT_NE(log.find("[redacted]"), std::string::npos) << log;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The marker a chat carries in its one user message, and the answer naming it.
std::string marker_of(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return "";
  return body["messages"].back().value("content", "");
}

MockResponse answer_naming(const std::string& marker) {
  nlohmann::json body = {
      {"id", "chatcmpl-" + marker},
      {"object", "chat.completion"},
      {"model", "plain"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", "answer to " + marker}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}}}};
  return MockResponse::json(body.dump());
}

// `count` chats with distinct markers from 16 clients at once; the replies by marker.
std::vector<std::pair<std::string, HttpReply>> chats(std::uint16_t port, std::size_t count,
                                                     const std::string& prefix) {
  std::vector<std::pair<std::string, HttpReply>> replies(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        const std::string marker = prefix + "-" + std::to_string(i);
        replies[i] = {marker, plovrek::testing::chat_request(port, marker)};
      }
    });
  }
  for (auto& client : clients) client.join();
  return replies;
}

// Upstreams that write on kept connections unasked: an answer written twice, the copy 20 ms
// later; a stray empty line after each answer; a "408" on a connection idle for 20 ms, then
// closed. Every answer a client gets is its own request's, and the response cache, shared by all
// clients, holds no other one: the same chats asked again get their own answers.
TEST_F(HostileUpstream, BytesWrittenUnaskedAnswerNoOtherRequest) {
  struct Case {
    const char* name;
    std::string unasked;
    bool duplicate;
    bool when_idle;
    bool distrusted;  // the origin loses its kept connections (the 408 costs only its own)
  };
  const Case cases[] = {
      {"answer written twice", "", true, false, true},
      {"empty line after the answer", "\r\n", false, false, true},
      {"408 on an idle connection",
       "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", false,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.on_request("/plain", [&c](const RecordedRequest& request) {
      MockResponse answer = answer_naming(marker_of(request));
      answer.unasked = c.unasked;
      answer.unasked_is_answer = c.duplicate;
      answer.unasked_when_idle = c.when_idle;
      answer.unasked_delay = 20ms;
      return answer;
    });
    ServeProcess serve = server();
    ASSERT_TRUE(serve.start()) << serve.log();
    // One chat first, whose upstream misbehaves on the idle connection: the server notices
    // before the crowd comes (while connections are busy, bytes that arrive unasked during an
    // exchange cannot be told from its answer: HTTP/1.1 has no way to).
    const HttpReply first = plovrek::testing::chat_request(serve.port(), "warm-up");
    ASSERT_EQ(first.status, 200u) << first.body;
    if (c.distrusted) {
      const auto bound = std::chrono::steady_clock::now() + 10s;
      while (serve.log().find("Upstream wrote bytes that no request asked for") ==
                 std::string::npos &&
             std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_NE(serve.log().find("Upstream wrote bytes that no request asked for"),
                std::string::npos)
          << serve.log();
    }
    for (const char* round : {"asked", "asked again"}) {
      SCOPED_TRACE(round);
      std::size_t failed = 0;
      for (const auto& [marker, reply] : chats(serve.port(), 400, "m")) {
        if (reply.status != 200) {
          ++failed;
          continue;
        }
        EXPECT_NE(reply.body.find("answer to " + marker + "\""), std::string::npos)
            << marker << ": " << reply.body;
      }
      // A "408" that crosses a request on the wire fails that request (never answers it):
      // rare, since the pool looks at every connection before it carries one.
      EXPECT_LE(failed, c.when_idle ? 4u : 0u);
    }
    EXPECT_EQ(serve.stop(), 0) << serve.log();
  }
}

// Ten chats answered 500 over one kept upstream connection: each warning that shows the
// upstream's answer carries its own request's id, so the log ties every such answer to its
// request.
TEST_F(HostileUpstream, EveryUpstreamErrorWarningNamesItsRequest) {
  // The body a moment after the head, as many servers write them: it is read once the reader
  // waits for the socket.
  MockResponse overloaded = MockResponse::json(R"({"error":{"message":"overloaded"}})", 500);
  overloaded.body_delay = 5ms;
  upstream_.on("/plain", overloaded);
  ServeProcess serve = server();
  serve.use_one_processor();  // one worker, so one pool and one kept upstream connection
  ASSERT_TRUE(serve.start()) << serve.log();
  for (int i = 0; i < 10; ++i) {
    const HttpReply reply = plovrek::testing::chat_request(serve.port(), "hello there");
    EXPECT_GE(reply.status, 500u) << reply.body;
  }
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  ASSERT_EQ(upstream_.requests().size(), 10u);
  EXPECT_EQ(upstream_.connection_count(), 1u);
  std::istringstream lines(serve.log());
  std::set<std::string> ids;
  std::size_t warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Upstream model error response") == std::string::npos) continue;
    ++warnings;
    const std::size_t at = line.find("request_id=");
    ASSERT_NE(at, std::string::npos) << line;
    ids.insert(line.substr(at, line.find_first_of(" }", at) - at));
  }
  EXPECT_EQ(warnings, upstream_.requests().size());
  EXPECT_EQ(ids.size(), 10u);
}

}  // namespace
