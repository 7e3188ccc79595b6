// HTTP/2 clients that hold a running `plovrek serve` back: connections that never open a stream,
// request bodies that stall, answers held back by a shut flow-control window, and clients that
// never read, at run time and at SIGTERM (the drain deadline cuts them); and the usage snapshot
// written when the drain begins.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/cli/chat_requests.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/http2_client.hpp"
#include "tests/support/mock_answers.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plovrek::testing::chat_body;
using plovrek::testing::Http2Client;
using plovrek::testing::Http2ClientOptions;
using plovrek::testing::kJson;
using plovrek::testing::mock_chat_answer;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::poll_until;
using plovrek::testing::ServeProcess;
using plovrek::testing::total_requests;

std::string sse_chunk(const std::string& text) {
  return "data: " +
         nlohmann::json{
             {"id", "chatcmpl-mock"},
             {"object", "chat.completion.chunk"},
             {"created", 1700000000},
             {"model", "mock"},
             {"choices",
              {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}}
             .dump() +
         "\n\n";
}

// Whether the child has exited, leaving it to be reaped by ServeProcess.
bool exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

class HostileShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plovrek::testing::fresh_test_dir("hostile-shutdown");
    upstream_.on("/plain", MockResponse::json(mock_chat_answer("Hello from the mock.")));
    // Larger than a connection's first flow-control window (65,535 bytes).
    upstream_.on("/big", MockResponse::json(mock_chat_answer(std::string(100'000, 'b'))));
    std::vector<std::pair<MockResponse::Delay, std::string>> paced;
    for (int i = 0; i < 600; ++i) paced.emplace_back(100ms, sse_chunk(std::to_string(i) + " "));
    paced.emplace_back(0ms, "data: [DONE]\n\n");
    upstream_.on("/paced", MockResponse::sse(paced));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Model `plain` answers everything; requests mentioning "paced" stream from `paced` (a minute
  // long), those mentioning "big" get a 100 kB answer from `big`.
  fs::path write_config(const std::string& extra) {
    std::string config =
        "version: \"v0.1\"\n"
        "defaults:\n"
        "  default_model: plain\n"
        "  stream_passthrough: true\n"
        "models:\n";
    for (const char* model : {"plain", "paced", "big"}) {
      config += std::string("  - name: ") + model +
                "\n    provider: openai\n    endpoints:\n      - url: " +
                upstream_.url(std::string("/") + model) + "\n";
    }
    config += "signals:\n  keyword:\n";
    for (const char* model : {"paced", "big"}) {
      config += std::string("    - name: ") + model + "\n      keywords: [\"" + model + "\"]\n";
    }
    config += "rules:\n";
    for (const char* model : {"paced", "big"}) {
      config += std::string("  - name: ") + model +
                "\n    priority: 100\n    conditions:\n      - signal: keyword." + model +
                "\n        value: true\n    action:\n      strategy: default\n"
                "      primary_model: " +
                model + "\n";
    }
    config += extra;
    const fs::path path = dir_ / "config.yaml";
    std::ofstream(path) << config;
    return path;
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
};

// With every time-out divided by 100: keep-alive idle 750 ms, body read and send 600 ms, stream
// idle 3 s.
TEST_F(HostileShutdown, Http2TimeOutsEndIdleStalledAndShutConnections) {
  ServeProcess server(PLOVREK_BINARY, write_config(""), dir_ / "serve.log",
                      {{"PLOVREK_TEST_TIMEOUT_DIVISOR", "100"}});
  ASSERT_TRUE(server.start()) << server.log();
  const auto reset_with_cancel = [](const plovrek::testing::Http2StreamResult& r) {
    return r.closed && r.reset_by_server && r.close_error == NGHTTP2_CANCEL;
  };
  {
    SCOPED_TRACE("no stream after the preface");
    Http2Client client(server.port());
    EXPECT_TRUE(client.wait_disconnected(10s));
    EXPECT_TRUE(client.goaway_received());
  }
  {
    SCOPED_TRACE("request body stops arriving");
    Http2Client client(server.port());
    const auto id = client.submit("POST", "/v1/chat/completions", kJson,
                                  std::string(R"({"model":)"), /*keep_open=*/true);
    ASSERT_TRUE(client.wait_closed(id, 10s));
    EXPECT_TRUE(reset_with_cancel(client.stream(id))) << client.stream(id).close_error;
    EXPECT_EQ(client.stream(id).status, 0);
  }
  {
    SCOPED_TRACE("stream window shut");
    Http2Client client(server.port(), Http2ClientOptions{.initial_window = 0});
    const auto id = client.submit("POST", "/v1/chat/completions", kJson, chat_body("hi"));
    ASSERT_TRUE(client.wait_closed(id, 20s));
    EXPECT_TRUE(reset_with_cancel(client.stream(id))) << client.stream(id).close_error;
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "");
  }
  {
    SCOPED_TRACE("connection window shut");
    Http2Client client(server.port(), Http2ClientOptions{.no_window_updates = true});
    const auto id = client.submit("POST", "/v1/chat/completions", kJson, chat_body("big one"));
    EXPECT_TRUE(client.wait_disconnected(20s));
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body.size(), 65'535u);
  }
  // Still serving.
  Http2Client client(server.port());
  const auto id = client.submit("POST", "/v1/chat/completions", kJson, chat_body("hello"));
  ASSERT_TRUE(client.wait_closed(id, 20s));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Divided by 5: a drain deadline of 6 s, stream idle a minute. At SIGTERM the idle connection
// closes at once; a stream whose window never opens and one whose client never reads hold the
// drain until the deadline, and then the server exits.
TEST_F(HostileShutdown, DrainDeadlineCutsHttp2StreamsThatNeverEnd) {
  constexpr auto kDrainDeadline = 6s;
  ServeProcess server(PLOVREK_BINARY, write_config(""), dir_ / "serve.log",
                      {{"PLOVREK_TEST_TIMEOUT_DIVISOR", "5"}});
  ASSERT_TRUE(server.start()) << server.log();

  Http2Client idle(server.port());
  const auto served = idle.submit("POST", "/v1/chat/completions", kJson, chat_body("hello"));
  ASSERT_TRUE(idle.wait_closed(served, 20s));
  ASSERT_EQ(idle.stream(served).status, 200);

  Http2Client shut(server.port(), Http2ClientOptions{.initial_window = 0});
  const auto held = shut.submit("POST", "/v1/chat/completions", kJson, chat_body("held"));
  ASSERT_TRUE(shut.run_until([&] { return shut.stream(held).status != 0; }, 20s));
  ASSERT_EQ(shut.stream(held).status, 200);

  Http2Client deaf(server.port());
  deaf.submit("POST", "/v1/chat/completions", kJson, chat_body("paced please", true));
  ASSERT_TRUE(upstream_.wait_until(
      [](const auto& requests) {
        for (const auto& r : requests) {
          if (r.target == "/paced") return true;
        }
        return false;
      },
      20s));

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(idle.wait_disconnected(kDrainDeadline - 1s)) << "the idle connection stayed open";
  EXPECT_TRUE(idle.goaway_received());
  EXPECT_FALSE(exited(server.pid()));
  ASSERT_TRUE(shut.wait_closed(held, 30s));
  EXPECT_TRUE(shut.stream(held).reset_by_server);
  EXPECT_TRUE(poll_until([&] { return exited(server.pid()); }, 30s, 20ms)) << server.log();
  EXPECT_GE(Clock::now() - signalled, kDrainDeadline - 500ms);
  EXPECT_EQ(server.stop(), 0) << server.log();
  EXPECT_NE(server.log().find("Drain deadline passed"), std::string::npos) << server.log();
}

// The snapshot is written as the drain begins: a kill while a stream still holds the drain loses
// none of the requests served before (the flush interval is an hour, so no tick wrote them).
TEST_F(HostileShutdown, UsageServedBeforeTheDrainSurvivesAKillDuringIt) {
  const fs::path config =
      write_config("persistence:\n  enabled: true\n  path: " + (dir_ / "usage.db").string() +
                   "\n  flush_interval_seconds: 3600\n");
  constexpr int kServed = 3;
  {
    ServeProcess server(PLOVREK_BINARY, config, dir_ / "serve.log");
    ASSERT_TRUE(server.start()) << server.log();
    for (int i = 0; i < kServed; ++i) {
      ASSERT_EQ(plovrek::testing::chat_request(server.port(), "hello " + std::to_string(i)).status,
                200u);
    }
    Http2Client shut(server.port(), Http2ClientOptions{.initial_window = 0});
    const auto held = shut.submit("POST", "/v1/chat/completions", kJson, chat_body("held"));
    ASSERT_TRUE(shut.run_until([&] { return shut.stream(held).status != 0; }, 20s));

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(
        poll_until([&] { return server.log().find("usage snapshot written") != std::string::npos; },
                   20s, 20ms))
        << server.log();
    EXPECT_FALSE(exited(server.pid())) << "the drain ended before the kill";
    server.kill();
    EXPECT_EQ(server.log().find("Drain deadline passed"), std::string::npos);
  }
  ServeProcess restarted(PLOVREK_BINARY, config, dir_ / "serve2.log");
  ASSERT_TRUE(restarted.start()) << restarted.log();
  const auto usage = plovrek::testing::http_request(restarted.port(), "GET", "/v1/usage");
  ASSERT_EQ(usage.status, 200u) << usage.body;
  EXPECT_GE(total_requests(usage), kServed) << usage.body;
  EXPECT_EQ(restarted.stop(), 0) << restarted.log();
}

}  // namespace
