// Faults injected around a running `plovrek serve`: broken upstreams (cut answers, garbage, slow
// past the time-out, refused connections), a usage database that cannot be written, and SIGTERM
// with persistence on. The server must answer each with the specified error or the fallback's
// answer, keep serving, and keep every completed request's usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/mock_upstream.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;

constexpr const char* kAnswer =
    R"({"id":"chatcmpl-mock","object":"chat.completion","created":1700000000,"model":"mock",)"
    R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",)"
    R"("content":"Hello from the mock."}}],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Reply {
  unsigned status = 0;  // 0: no answer (connection failed or timed out)
  std::string body;
};

Reply request(std::uint16_t port, http::verb method, const std::string& target,
              const std::string& body = "") {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(20s);
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body()};
  } catch (const std::exception&) {
    return {};
  }
}

Reply chat(std::uint16_t port, const std::string& text) {
  nlohmann::json body = {{"model", "auto"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  return request(port, http::verb::post, "/v1/chat/completions", body.dump());
}

// `plovrek serve` in a child process with its stderr in a file; stopped with SIGTERM.
class Server {
 public:
  Server(fs::path config, fs::path log) : config_(std::move(config)), log_(std::move(log)) {}
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the server and waits up to 30 s for its listening line.
  bool start() {
    port_ = free_port();
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl(PLOVREK_BINARY, PLOVREK_BINARY, "serve", "--quiet", "--config", config_.c_str(),
              "--port", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string ready = "Starting HTTP server on 127.0.0.1:" + port;
    for (int i = 0; i < 600; ++i) {
      if (read_file(log_).find(ready) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // SIGTERM and the exit status; -1 for a death by signal or no exit within 60 s. A server that
  // does not exit gets its threads' stacks written into its log, to show where it hangs.
  int stop() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    const std::string dump = "gdb -p " + std::to_string(pid_) +
                             " -batch -ex 'thread apply all bt 40' >> '" + log_.string() +
                             "' 2>&1";
    if (std::system(dump.c_str()) != 0) std::ofstream(log_, std::ios::app) << "(no stack dump)\n";
    return -1;
  }

  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(log_); }

 private:
  fs::path config_;
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("plovrek-fault-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Two models on the mock, `primary` at /primary and `backup` at /backup. Requests mentioning
  // "fallback" go primary then backup; all others go to primary alone.
  fs::path write_config(const std::string& primary_url, const std::string& extra = "") {
    const fs::path path = dir_ / "config.yaml";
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
    return "persistence:\n  enabled: true\n  path: " + db.string() +
           "\n  flush_interval_seconds: 3600\n";
  }

  fs::path dir_;
  MockUpstream upstream_;
};

TEST_F(FaultInjection, BrokenUpstreamAnswersGetErrorsOrTheFallbackAndServingGoesOn) {
  MockResponse cut = MockResponse::json(kAnswer);
  cut.chunks = {{0ms, std::string(kAnswer).substr(0, 40)}, {0ms, "rest"}};
  cut.drop_before_last_chunk = true;
  MockResponse slow = MockResponse::json(kAnswer);
  slow.head_delay = 3000ms;

  struct Case {
    const char* name;
    MockResponse primary;
    unsigned status;         // for a request without fallback
    const char* error_part;  // in the answer's body
  };
  const Case cases[] = {
      {"closed mid-answer", cut, 500, "Model call failed"},
      {"slow past the time-out", slow, 500, "timed out"},
      {"garbage with an error status", MockResponse::text("\xff\xfe<html>", 502), 500,
       "Model call failed"},
      {"error object under 200", MockResponse::json(R"({"error":{"message":"boom"}})"), 500,
       "Model call failed"},
  };
  upstream_.on("/backup", MockResponse::json(kAnswer));
  Server server(write_config(upstream_.url("/primary")), dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.on("/primary", c.primary);
    const Reply alone = chat(server.port(), "hello there");
    EXPECT_EQ(alone.status, c.status) << alone.body;
    EXPECT_NE(alone.body.find(c.error_part), std::string::npos) << alone.body;
    const Reply rescued = chat(server.port(), "hello with fallback");
    EXPECT_EQ(rescued.status, 200u) << rescued.body;
    EXPECT_NE(rescued.body.find("Hello from the mock."), std::string::npos) << rescued.body;
  }
  // Garbage under a success status is the answer's text, not a failure.
  upstream_.on("/primary", MockResponse::text("not json \xff at all", 200));
  const Reply garbage = chat(server.port(), "hello there");
  EXPECT_EQ(garbage.status, 200u) << garbage.body;
  EXPECT_NE(garbage.body.find("not json"), std::string::npos) << garbage.body;

  upstream_.on("/primary", MockResponse::json(kAnswer));
  EXPECT_EQ(chat(server.port(), "hello there").status, 200u);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(FaultInjection, RefusedUpstreamGetsTheErrorAnswer) {
  const std::uint16_t closed = free_port();  // nothing listens there any more
  Server server(write_config("http://127.0.0.1:" + std::to_string(closed) + "/v1"),
                dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();
  for (int i = 0; i < 5; ++i) {
    const Reply refused = chat(server.port(), "hello there");
    EXPECT_EQ(refused.status, 500u) << refused.body;
    EXPECT_NE(refused.body.find("Model call failed"), std::string::npos) << refused.body;
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(FaultInjection, RefusedPrimaryFallsBackToTheBackup) {
  const std::uint16_t closed = free_port();
  upstream_.on("/backup", MockResponse::json(kAnswer));
  Server server(write_config("http://127.0.0.1:" + std::to_string(closed) + "/v1"),
                dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(chat(server.port(), "hello there").status, 500u);
    const Reply rescued = chat(server.port(), "hello with fallback");
    EXPECT_EQ(rescued.status, 200u) << rescued.body;
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(FaultInjection, SigtermKeepsTheUsageOfEveryCompletedRequest) {
  upstream_.on("/primary", MockResponse::json(kAnswer));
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
    for (auto& c : clients) c.join();
    completed = ok.load();
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
  EXPECT_EQ(completed, kClients * 10);
  Server restarted(config, dir_ / "serve2.log");
  ASSERT_TRUE(restarted.start()) << restarted.log();
  const Reply usage = request(restarted.port(), http::verb::get, "/v1/usage");
  ASSERT_EQ(usage.status, 200u) << usage.body;
  const auto value = nlohmann::json::parse(usage.body, nullptr, false);
  ASSERT_TRUE(value.contains("usage")) << usage.body;
  EXPECT_EQ(value["usage"].value("total_requests", -1.0), completed) << usage.body;
  EXPECT_EQ(restarted.stop(), 0);
}

TEST_F(FaultInjection, UnwritableUsageDatabaseNeverStopsServing) {
  upstream_.on("/primary", MockResponse::json(kAnswer));
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& folder);
  };
  const Case cases[] = {
      {"folder removed", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"database read-only",
       [](const fs::path& folder) {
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
    Server server(write_config(upstream_.url("/primary"), persistence(folder / "usage.db")),
                  dir_ / (std::string(c.name) + ".log"));
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_EQ(chat(server.port(), "hello there").status, 200u);
    c.spoil(folder);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(chat(server.port(), "hello there").status, 200u);
    EXPECT_EQ(request(server.port(), http::verb::get, "/v1/usage").status, 200u);
    EXPECT_TRUE(server.running());
    const int status = server.stop();
    EXPECT_NE(status, -1) << "died by a signal or hung\n" << server.log();
    ::chmod(folder.c_str(), 0755);
    fs::remove_all(folder);
  }
}

}  // namespace
