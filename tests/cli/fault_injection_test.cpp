// Faults injected around a running `plovrek serve`: broken upstreams (cut answers, garbage, slow
// past the time-out, refused connections), a usage database that cannot be written, and SIGTERM
// with persistence on. The server must answer each with the specified error or the fallback's
// answer, keep serving, and keep every completed request's usage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/mock_answers.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovrek::testing::kMockChatAnswer;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;

using Reply = plovrek::testing::HttpReply;

Reply chat(std::uint16_t port, const std::string& text) {
  return plovrek::testing::chat_request(port, text);
}

Reply request(std::uint16_t port, const std::string& method, const std::string& target) {
  return plovrek::testing::http_request(port, method, target);
}

// `plovrek serve` in a child process with its stderr in a file; stopped with SIGTERM.
class Server : public plovrek::testing::ServeProcess {
 public:
  Server(fs::path config, fs::path log)
      : ServeProcess(PLOVREK_BINARY, std::move(config), std::move(log)) {}
};

// The mock upstream stands in for both models and each test decides how `primary` misbehaves.
// Servers are local to the tests, so they end before the mock and the directory do.
class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plovrek::testing::fresh_test_dir("fault"); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Two models on the mock, `primary` at /primary and `backup` at /backup. Requests mentioning
  // "fallback" go primary then backup; all others go to primary alone.
  fs::path write_config(const std::string& primary_url, const std::string& extra = "") {
    const fs::path path = dir_ / "config.yaml";
    // `primary` gets a time-out of 1000 ms, which the slow case relies on; `backup` sets none.
    // `extra` follows the rules list, so it must start at top level. The stream is a temporary and
    // closes the file before the path is returned.
    std::ofstream(path) << "version: \"v0.1\"\n"
                           "defaults:\n"
                           "  default_model: primary\n"
                           "models:\n"
                           "  - name: primary\n"
                           "    provider: openai\n"
                           "    endpoints:\n"
                           "      - url: "
                        << primary_url
                        << "\n"
                           "        timeout_ms: 1000\n"
                           "  - name: backup\n"
                           "    provider: openai\n"
                           "    endpoints:\n"
                           "      - url: "
                        << upstream_.url("/backup")
                        << "\n"
                           "signals:\n"
                           "  keyword:\n"
                           "    - name: fallback\n"
                           "      keywords: [\"fallback\"]\n"
                           "rules:\n"
                           "  - name: with_fallback\n"
                           "    priority: 100\n"
                           "    conditions:\n"
                           "      - signal: keyword.fallback\n"
                           "        value: true\n"
                           "    action:\n"
                           "      strategy: fallback\n"
                           "      primary_model: primary\n"
                           "      fallback_models: [backup]\n"
                        << extra;
    return path;
  }

  std::string persistence(const fs::path& db) {
    // An hour between flushes is longer than any test here runs, so usage found after a restart
    // was written when the server stopped and not by the timer.
    return "persistence:\n  enabled: true\n  path: " + db.string() +
           "\n  flush_interval_seconds: 3600\n";
  }

  fs::path dir_;
  MockUpstream upstream_;
};

TEST_F(FaultInjection, BrokenUpstreamAnswersGetErrorsOrTheFallbackAndServingGoesOn) {
  // The head stays that of a good JSON answer, but the body becomes the first 40 bytes of it, and
  // the connection drops before "rest" is sent. The server has thus accepted a 200 when the answer
  // breaks off.
  MockResponse cut = MockResponse::json(kMockChatAnswer);
  cut.chunks = {{0ms, std::string(kMockChatAnswer).substr(0, 40)}, {0ms, "rest"}};
  cut.drop_before_last_chunk = true;
  MockResponse slow = MockResponse::json(kMockChatAnswer);
  // Three times the 1000 ms that the configuration grants `primary`, so the time-out strikes
  // before the head arrives, with a wide margin on a slow machine.
  slow.head_delay = 3000ms;

  struct Case {
    const char* name;
    MockResponse primary;
    unsigned status;         // for a request without fallback
    const char* error_part;  // in the answer's body
  };
  // The statuses are those the server gives its client, not the upstream's: the error object
  // arrives under 200 and must still become a 502.
  const Case cases[] = {
      {"closed mid-answer", cut, 502, "could not be reached"},
      {"slow past the time-out", slow, 504, "timed out"},
      {"garbage with an error status", MockResponse::text("\xff\xfe<html>", 502), 502,
       "answered status 502"},
      {"error object under 200", MockResponse::json(R"({"error":{"message":"boom"}})"), 502,
       "not a chat completion"},
  };
  upstream_.on("/backup", MockResponse::json(kMockChatAnswer));
  // One server runs through all the cases, so a fault that damages its state shows up in the cases
  // after it.
  Server server(write_config(upstream_.url("/primary")), dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the mock's answer while the server runs; no restart or new configuration is needed.
    upstream_.on("/primary", c.primary);
    // Without the word "fallback" no rule matches, and the default model `primary` is asked with
    // nobody to step in, so its fault reaches the client as an error.
    const Reply alone = chat(server.port(), "hello there");
    EXPECT_EQ(alone.status, c.status) << alone.body;
    EXPECT_NE(alone.body.find(c.error_part), std::string::npos) << alone.body;
    // The keyword selects the rule with the fallback strategy: `primary` fails in the same way,
    // then `backup` supplies the text checked below.
    const Reply rescued = chat(server.port(), "hello with fallback");
    EXPECT_EQ(rescued.status, 200u) << rescued.body;
    EXPECT_NE(rescued.body.find("Hello from the mock."), std::string::npos) << rescued.body;
  }
  // Garbage under a success status is the answer's text, not a failure.
  upstream_.on("/primary", MockResponse::text("not json \xff at all", 200));
  const Reply garbage = chat(server.port(), "hello there");
  EXPECT_EQ(garbage.status, 200u) << garbage.body;
  EXPECT_NE(garbage.body.find("not json"), std::string::npos) << garbage.body;

  upstream_.on("/primary", MockResponse::json(kMockChatAnswer));
  EXPECT_EQ(chat(server.port(), "hello there").status, 200u);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(FaultInjection, RefusedUpstreamGetsTheErrorAnswer) {
  // Lives until the end of the test and, being declared before the server, outlasts it, so the
  // port stays reserved for as long as the server may try it.
  const plovrek::testing::RefusingPort closed;
  Server server(write_config(closed.url() + "/v1"), dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();
  // Repeated because the answer must not change as failures pile up: the fifth refusal has to read
  // like the first.
  for (int i = 0; i < 5; ++i) {
    const Reply refused = chat(server.port(), "hello there");
    EXPECT_EQ(refused.status, 502u) << refused.body;
    EXPECT_NE(refused.body.find("could not be reached"), std::string::npos) << refused.body;
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(FaultInjection, RefusedPrimaryFallsBackToTheBackup) {
  const plovrek::testing::RefusingPort closed;
  upstream_.on("/backup", MockResponse::json(kMockChatAnswer));
  Server server(write_config(closed.url() + "/v1"), dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();
  // Each round first lets `primary` fail alone and then with the fallback, so earlier failures
  // must neither block the way to `backup` nor send plain requests there.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(chat(server.port(), "hello there").status, 502u);
    const Reply rescued = chat(server.port(), "hello with fallback");
    EXPECT_EQ(rescued.status, 200u) << rescued.body;
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Four clients send ten requests each, the server is stopped in an orderly way, and a second one
// on the same database must report exactly the number of 200 answers.
TEST_F(FaultInjection, SigtermKeepsTheUsageOfEveryCompletedRequest) {
  upstream_.on("/primary", MockResponse::json(kMockChatAnswer));
  const fs::path config = write_config(upstream_.url("/primary"), persistence(dir_ / "usage.db"));
  int completed = 0;
  constexpr int kClients = 4;
  {
    Server server(config, dir_ / "serve.log");
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (chat(server.port(), "hello there").status == 200) ++ok;
        }
      });
    }
    // All answers are in before the stop, so no request is in flight at SIGTERM. That is what
    // allows an exact comparison below instead of a range.
    for (auto& c : clients) c.join();
    completed = ok.load();
    // The stop has to finish before the restart, since the usage reaches the database during it.
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
  EXPECT_EQ(completed, kClients * 10);
  Server restarted(config, dir_ / "serve2.log");
  ASSERT_TRUE(restarted.start()) << restarted.log();
  const Reply usage = request(restarted.port(), "GET", "/v1/usage");
  ASSERT_EQ(usage.status, 200u) << usage.body;
  // With exceptions turned off a body that is not JSON yields a discarded value, for which
  // `contains` is false; the check below then fails with the body in its message.
  const auto value = nlohmann::json::parse(usage.body, nullptr, false);
  ASSERT_TRUE(value.contains("usage")) << usage.body;
  // The default of -1 can never equal the count, so a missing field fails rather than passing as
  // zero.
  EXPECT_EQ(value["usage"].value("total_requests", -1.0), completed) << usage.body;
  EXPECT_EQ(restarted.stop(), 0);
}

// The database is spoiled under a running server that has already opened it. Chat, usage and
// shutdown must all go on working, though the exit status may report the loss.
TEST_F(FaultInjection, UnwritableUsageDatabaseNeverStopsServing) {
  upstream_.on("/primary", MockResponse::json(kMockChatAnswer));
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // folder as an argument.
    void (*spoil)(const fs::path& folder);
  };
  const Case cases[] = {
      {"folder removed", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"database read-only",
       [](const fs::path& folder) {
         // The files lose their write permission and then the folder does too, so neither the
         // existing files can be opened for writing nor new ones be created beside them.
         for (const auto& entry : fs::directory_iterator(folder))
           ::chmod(entry.path().c_str(), 0444);
         ::chmod(folder.c_str(), 0555);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not bind root; the read-only case means nothing there.
    if (::geteuid() == 0 && std::string_view(c.name) == "database read-only") continue;
    const fs::path folder = dir_ / "db";
    fs::create_directories(folder);
    // The log lies beside the database folder and not in it; otherwise spoiling the folder would
    // take the log with it.
    Server server(write_config(upstream_.url("/primary"), persistence(folder / "usage.db")),
                  dir_ / (std::string(c.name) + ".log"));
    ASSERT_TRUE(server.start()) << server.log();
    // Answered while the database can still be written, so the faults that follow are due to the
    // spoiling and not to a server that never worked.
    EXPECT_EQ(chat(server.port(), "hello there").status, 200u);
    c.spoil(folder);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chat(server.port(), "hello there").status, 200u);
    EXPECT_EQ(request(server.port(), "GET", "/v1/usage").status, 200u);
    EXPECT_TRUE(server.running());
    const int status = server.stop();
    // Any ordinary exit is accepted, even a non-zero one for usage that could not be saved.
    EXPECT_NE(status, -1) << "died by a signal or hung\n" << server.log();
    ::chmod(folder.c_str(), 0755);
    // Deleting entries needs write permission on the folder, so the mode is restored first. After
    // the "folder removed" case there may be nothing left, which both calls tolerate. The next
    // case then starts with a new folder.
    fs::remove_all(folder);
  }
}

}  // namespace
