// `plovrek serve` against clients that would starve it of descriptors or of accepting: HTTP/2
// streams to a slow model beyond the descriptor budget (a lowered RLIMIT_NOFILE), on one
// connection or several, are refused while probes keep answering, and a new connection is answered
// while a large prompt is being parsed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cli/chat_requests.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/http2_client.hpp"
#include "tests/support/mock_answers.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/serve_config.hpp"
#include "tests/support/serve_process.hpp"
#include "utils/descriptor_budget.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plovrek::testing::chat_body;
using plovrek::testing::Http2Client;
using plovrek::testing::HttpReply;
using plovrek::testing::kJson;
using plovrek::testing::kMockChatAnswer;
using plovrek::testing::mock_sse_chunk;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::poll_until;
using plovrek::testing::ServeProcess;

// The figures of a descriptor limit, as the server counts them.
// The server is started on two processors (FewProcessors), which its reserve counts.
std::size_t budget_for(std::size_t limit) {
  return plovrek::utils::DescriptorBudget::total_for_limit(limit, 2);
}
std::size_t headroom_for(std::size_t budget) { return std::max<std::size_t>(1, budget / 16); }

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// While it lives, threads forked from the calling one run on at most two processors. The run time
// holds a few descriptors of its own per worker, inside the budget's fixed reserve: a server with
// a worker for each processor of a large machine would take more than a low limit leaves.
class FewProcessors {
 public:
  FewProcessors() {
    if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t few;
    CPU_ZERO(&few);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &few);
        ++taken;
      }
    }
    restore_ = ::sched_setaffinity(0, sizeof(few), &few) == 0;
  }
  ~FewProcessors() {
    if (restore_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  FewProcessors(const FewProcessors&) = delete;
  FewProcessors& operator=(const FewProcessors&) = delete;

 private:
  cpu_set_t saved_{};
  bool restore_ = false;
};

// A blocking loopback client socket that tells how much of what it wrote is still on its side.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return connected_; }
  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes written that the peer has not acknowledged yet.
  int unsent() const {
    int n = -1;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }
  // What arrives until the end of a response head, the end of the stream or `limit`.
  std::string read_head(std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = Clock::now() + limit;
    while (received.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The bytes in the receive queue of the server's end of a loopback connection (local port
// `server_port`, remote port `client_port`), from /proc/net/tcp; -1 when it is not listed.
long server_receive_queue(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(
          std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
    if (port_of(local) != server_port || port_of(remote) != client_port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

class HostileDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plovrek::testing::fresh_test_dir("hostile-descriptors");
    upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
    upstream_.on("/probe", MockResponse::json(kMockChatAnswer));
    // A slow model: an event every 100 ms for a minute.
    std::vector<std::pair<MockResponse::Delay, std::string>> paced;
    for (int i = 0; i < 600; ++i) paced.emplace_back(100ms, mock_sse_chunk(std::to_string(i)));
    paced.emplace_back(0ms, "data: [DONE]\n\n");
    upstream_.on("/paced", MockResponse::sse(paced));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Model `plain` answers everything; requests mentioning `keyword` go to the model of that name.
  fs::path write_config(const std::string& keyword) {
    return plovrek::testing::write_keyword_routed_config(
        dir_ / ("config-" + keyword + ".yaml"), {.plain_url = upstream_.url("/plain"),
                                                 .routed = keyword,
                                                 .routed_url = upstream_.url("/" + keyword),
                                                 .keyword = keyword,
                                                 .stream_passthrough = true,
                                                 .extra = ""});
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
};

// Exchanges frames on each connection in turn until `done` holds, every connection has ended or
// `limit` passes; `done`'s verdict.
bool run_all_until(const std::vector<std::unique_ptr<Http2Client>>& clients,
                   const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    const bool all_ended =
        std::ranges::all_of(clients, [](const auto& c) { return c->disconnected(); });
    if (all_ended || Clock::now() >= deadline) return done();
    for (auto& client : clients) client->run_until([] { return false; }, 10ms);
  }
  return true;
}

// A limit of 150 gives a budget of 74 on two processors, of which streamed chats may hold all
// but a headroom of 4, less a lease per client connection. Streams to the slow model on one or
// several HTTP/2 connections draw from that one budget: on one connection 69 of 100 are
// admitted, on three 67 of 3 x 40 (no connection alone reaching the budget), and the others are
// refused with REFUSED_STREAM. Meanwhile /metrics answers on new connections, a chat over
// HTTP/1.1 gets 503 with retry-after, nothing runs out of descriptors, and once the streams are
// gone chats are served again.
TEST_F(HostileDescriptors, Http2StreamsBeyondTheBudgetAreRefusedWhileProbesAnswer) {
  constexpr std::size_t kLimit = 150;
  struct Case {
    std::size_t connections;
    std::size_t streams_per_connection;
  };
  const Case cases[] = {{1, 100}, {3, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections");
    const std::size_t streams = c.connections * c.streams_per_connection;
    const std::size_t budget = budget_for(kLimit);
    const std::size_t admitted = budget - headroom_for(budget) - c.connections;
    ServeProcess server(PLOVREK_BINARY, write_config("paced"),
                        dir_ / ("serve-" + std::to_string(c.connections) + ".log"));
    server.limit_descriptors(kLimit);
    {
      FewProcessors few;
      ASSERT_TRUE(server.start()) << server.log();
    }
    EXPECT_EQ(
        count_of(server.log(), "Descriptor budget limit=150 budget=" + std::to_string(budget)), 1u)
        << server.log();

    std::vector<std::unique_ptr<Http2Client>> clients;
    for (std::size_t i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<Http2Client>(server.port()));
    }
    // Each connection's streams, submitted in turns so that they reach the server interleaved.
    std::vector<std::pair<Http2Client*, std::int32_t>> ids;
    for (std::size_t i = 0; i < streams; ++i) {
      Http2Client& client = *clients[i % c.connections];
      ids.emplace_back(&client,
                       client.submit("POST", "/v1/chat/completions", kJson,
                                     chat_body("paced please " + std::to_string(i), true)));
    }
    std::size_t streaming = 0;
    std::size_t refused = 0;
    const auto decided = [&] {
      streaming = 0;
      refused = 0;
      for (auto [client, id] : ids) {
        const auto& s = client->stream(id);
        if (s.status == 200 && !s.closed) ++streaming;
        if (s.closed && s.reset_by_server && s.close_error == NGHTTP2_REFUSED_STREAM) ++refused;
      }
      return streaming + refused == streams;
    };
    ASSERT_TRUE(run_all_until(clients, decided, 60s))
        << streaming << " streaming, " << refused << " refused\n"
        << server.log();
    EXPECT_EQ(streaming, admitted);
    EXPECT_EQ(refused, streams - admitted);

    for (int i = 0; i < 3; ++i) {
      const HttpReply metrics = plovrek::testing::http_request(server.port(), "GET", "/metrics");
      EXPECT_EQ(metrics.status, 200u) << "probe " << i;
    }
    const HttpReply chat = plovrek::testing::chat_request(server.port(), "hello");
    EXPECT_EQ(chat.status, 503u) << chat.body;
    EXPECT_EQ(chat.header("retry-after"), "1");
    const auto envelope = nlohmann::json::parse(chat.body, nullptr, false);
    ASSERT_TRUE(envelope.is_object()) << chat.body;
    EXPECT_EQ(envelope["error"]["message"], "Server is at its connection limit; retry shortly");
    // The admitted streams go on meanwhile, and no connection ends.
    const auto one_ended = [&] {
      return std::ranges::any_of(clients, [](const auto& one) { return one->disconnected(); });
    };
    EXPECT_FALSE(run_all_until(clients, one_ended, 200ms));
    EXPECT_TRUE(decided()) << streaming << " streaming, " << refused << " refused";
    EXPECT_EQ(streaming, admitted);

    clients.clear();  // the streams end with their connections
    EXPECT_TRUE(poll_until(
        [&] { return plovrek::testing::chat_request(server.port(), "hello").status == 200; }, 30s,
        100ms))
        << server.log();
    const std::string log = server.log();
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_NE(log.find("Descriptor budget exhausted"), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// An 8 MB prompt on one connection: once the server has read all of it, and parses it, a new
// connection's chat is answered first, and is routed first. The listener accepts on a thread of
// its own, and the large body is parsed off the worker.
TEST_F(HostileDescriptors, ANewConnectionIsAnsweredWhileALargePromptIsParsed) {
  ServeProcess server(PLOVREK_BINARY, write_config("probe"), dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();

  const std::string body = chat_body(std::string(8u << 20, 'x'));
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nhost: t\r\n"
      "content-type: application/json\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  LoopbackSocket large(server.port());
  ASSERT_TRUE(large.connected());
  std::atomic<bool> written{false};
  std::thread writer([&] { written = large.send_all(request); });
  // Every byte taken by the server, not only by its socket.
  const bool all_read = poll_until(
      [&] {
        return written.load() && large.unsent() == 0 &&
               server_receive_queue(server.port(), large.local_port()) == 0;
      },
      60s, 1ms);
  const HttpReply probe = plovrek::testing::chat_request(server.port(), "probe please");
  const auto probe_answered = Clock::now();
  writer.join();
  ASSERT_TRUE(all_read);
  const std::string reply = large.read_head(120s);
  const auto large_answered = Clock::now();

  EXPECT_EQ(probe.status, 200u) << probe.body;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_LT(probe_answered, large_answered);
  const std::string log = server.log();
  const auto probe_routed = log.find("primary_model=probe");
  const auto large_routed = log.find("primary_model=plain");
  ASSERT_NE(probe_routed, std::string::npos) << log;
  ASSERT_NE(large_routed, std::string::npos) << log;
  EXPECT_LT(probe_routed, large_routed) << "the probe waited for the large prompt";
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
