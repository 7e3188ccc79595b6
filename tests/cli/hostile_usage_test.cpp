// `plovrek serve` against clients that would spoil its bookkeeping: a second server started on
// the same usage database, and a client guessing bearer tokens as fast as it can.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_guard.hpp"
#include "tests/support/mock_answers.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/serve_config.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plovrek::testing::HttpReply;
using plovrek::testing::kMockChatAnswer;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::ServeProcess;
using plovrek::testing::total_requests;

constexpr const char* kInUse = "is in use by another plovrek process";

class HostileUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plovrek::testing::fresh_test_dir("hostile-usage");
    upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path write_config(const std::string& extra) {
    return plovrek::testing::write_keyword_routed_config(dir_ / "config.yaml",
                                                         {.plain_url = upstream_.url("/plain"),
                                                          .routed = "spare",
                                                          .routed_url = upstream_.url("/plain"),
                                                          .keyword = "spare",
                                                          .stream_passthrough = false,
                                                          .extra = extra});
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
};

// `serve --reset` as a command of its own (ServeProcess passes no --reset); its exit status, or
// -1 when it did not exit by itself within 60 s.
int serve_with_reset(const fs::path& config, const fs::path& log) {
  const std::string command = "timeout 60 '" PLOVREK_BINARY "' serve --quiet --reset --config '" +
                              config.string() + "' --port " +
                              std::to_string(plovrek::testing::free_port()) +
                              " </dev/null >/dev/null 2>'" + log.string() + "'";
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 124) return -1;
  return WEXITSTATUS(status);
}

TEST_F(HostileUsage, ASecondServerOnTheSameUsageFileIsRefusedWhileTheFirstServes) {
  const fs::path config =
      write_config("persistence:\n  enabled: true\n  path: " + (dir_ / "usage.db").string() +
                   "\n  flush_interval_seconds: 1\n");
  ServeProcess first(PLOVREK_BINARY, config, dir_ / "first.log");
  ASSERT_TRUE(first.start()) << first.log();
  ASSERT_EQ(plovrek::testing::chat_request(first.port(), "hello").status, 200u);

  ServeProcess second(PLOVREK_BINARY, config, dir_ / "second.log");
  EXPECT_FALSE(second.start()) << second.log();
  EXPECT_EQ(second.exit_status(), 1) << second.log();
  EXPECT_NE(second.log().find(kInUse), std::string::npos) << second.log();
  EXPECT_EQ(second.log().find("Starting HTTP server"), std::string::npos) << second.log();

  // A reset is refused the same way and wipes nothing.
  EXPECT_EQ(serve_with_reset(config, dir_ / "reset.log"), 1)
      << plovrek::testing::read_text_file(dir_ / "reset.log");
  EXPECT_NE(plovrek::testing::read_text_file(dir_ / "reset.log").find(kInUse), std::string::npos)
      << plovrek::testing::read_text_file(dir_ / "reset.log");

  // The first server goes on serving and keeps every request it counted.
  ASSERT_EQ(plovrek::testing::chat_request(first.port(), "hello again").status, 200u);
  EXPECT_EQ(total_requests(plovrek::testing::http_request(first.port(), "GET", "/v1/usage")), 2);
  ASSERT_EQ(first.stop(), 0) << first.log();

  // Its exit gives the file back: the next server starts and restores both requests.
  ServeProcess next(PLOVREK_BINARY, config, dir_ / "next.log");
  ASSERT_TRUE(next.start()) << next.log();
  EXPECT_EQ(total_requests(plovrek::testing::http_request(next.port(), "GET", "/v1/usage")), 2);
  EXPECT_EQ(next.stop(), 0) << next.log();
}

// The warning lines of failed authentications in a log, and the failures they account for:
// one each, plus the count each line says it held back.
struct FailureLines {
  int lines = 0;
  long accounted = 0;
};

FailureLines failure_lines(const std::string& log) {
  static const std::regex kHeldBack(R"(\((\d+) more failed authentications suppressed\))");
  FailureLines out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Authentication failed: invalid or missing token") == std::string::npos) {
      continue;
    }
    ++out.lines;
    ++out.accounted;
    std::smatch match;
    if (std::regex_search(line, match, kHeldBack)) out.accounted += std::stol(match[1].str());
  }
  return out;
}

TEST_F(HostileUsage, GuessedTokensGiveAboutOneLogLineASecond) {
  const fs::path tokens = dir_ / "tokens.yaml";
  std::ofstream(tokens) << "tokens:\n  - id: alice\n    secret:\n      env: ALICE_TOKEN\n";
  ServeProcess server(
      PLOVREK_BINARY,
      write_config("auth:\n  enabled: true\n  tokens_file: " + tokens.string() + "\n"),
      dir_ / "serve.log", {{"ALICE_TOKEN", "alice-Secret-1"}});
  ASSERT_TRUE(server.start()) << server.log();

  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> refused{0};
  const auto started = Clock::now();
  std::vector<std::thread> guessers;
  for (int t = 0; t < kThreads; ++t) {
    guessers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string guess = "Bearer guess-" + std::to_string(t) + "-" + std::to_string(i);
        if (plovrek::testing::chat_request(server.port(), "hi", {{"authorization", guess}})
                .status == 401) {
          ++refused;
        }
      }
    });
  }
  for (auto& guesser : guessers) guesser.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(refused.load(), kThreads * kEach);

  const FailureLines burst = failure_lines(server.log());
  EXPECT_GE(burst.lines, 1);
  EXPECT_LE(burst.lines, static_cast<int>(std::ceil(seconds)) + 1) << seconds << " s";

  // One more failure now and then until the next line shows: it accounts for every failure
  // held back since the line before, so no failure goes uncounted.
  int sent = kThreads * kEach;
  FailureLines after = burst;
  const auto deadline = Clock::now() + 10s;
  while (after.lines == burst.lines && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(plovrek::testing::chat_request(server.port(), "hi",
                                             {{"authorization", "Bearer late-guess"}})
                  .status,
              401u);
    ++sent;
    after = failure_lines(server.log());
  }
  EXPECT_EQ(after.lines, burst.lines + 1) << server.log();
  EXPECT_EQ(after.accounted, sent);

  // The right token still passes.
  EXPECT_EQ(plovrek::testing::chat_request(server.port(), "hi",
                                           {{"authorization", "Bearer alice-Secret-1"}})
                .status,
            200u);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
