// Request bodies within the size limit whose JSON would cost many times their size once decoded,
// sent to a running `plovrek serve`.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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
using plovrek::testing::HttpReply;
using plovrek::testing::kMockChatAnswer;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::ServeProcess;
using plovrek::testing::status_bytes;

constexpr std::size_t kPeakLimitBytes = std::size_t{256} << 20;

// A chat request padded with `keys` distinct members of the form "k123":0, about 12 bytes each.
std::string tiny_keys_body(std::size_t keys) {
  std::string body = R"({"model":"auto","messages":[{"role":"user","content":"hi"}])";
  body.reserve(body.size() + keys * 13);
  for (std::size_t i = 0; i < keys; ++i) {
    body += ",\"k";
    body += std::to_string(i);
    body += "\":0";
  }
  body += '}';
  return body;
}

class HostileBody : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plovrek::testing::fresh_test_dir("hostile-body"); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Every request goes to model `plain` at /plain; the rule and the second model are there
  // because a configuration needs them.
  fs::path write_config(std::string extra = "") {
    return plovrek::testing::write_keyword_routed_config(dir_ / "config.yaml",
                                                         {.plain_url = upstream_.url("/plain"),
                                                          .routed = "other",
                                                          .routed_url = upstream_.url("/other"),
                                                          .keyword = "other-model-please",
                                                          .stream_passthrough = false,
                                                          .extra = std::move(extra)});
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
};

TEST_F(HostileBody, FiveBodiesOfMillionsOfTinyKeysAreRefusedWithinBoundedMemory) {
  upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
  // Under AddressSanitizer freed memory stays resident in its quarantine; without one the
  // resident peak is that of the program's own allocations. Other builds ignore the setting.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string asan_options = sanitizer != nullptr ? std::string(sanitizer) + ":" : "";
  asan_options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  ServeProcess server(PLOVREK_BINARY, write_config(), dir_ / "serve.log",
                      {{"ASAN_OPTIONS", asan_options}});
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_EQ(plovrek::testing::chat_request(server.port(), "hello").status, 200u) << server.log();
  const std::size_t before = status_bytes(server.pid(), "VmRSS");

  // About 31 MB, under the 32 MiB body limit; decoded whole it took over a gigabyte.
  const std::string body = tiny_keys_body(2'500'000);
  ASSERT_LT(body.size(), std::size_t{32} << 20);
  ASSERT_GT(body.size(), std::size_t{30'000'000});

  std::vector<HttpReply> replies(5);
  {
    std::vector<std::thread> clients;
    for (auto& reply : replies) {
      clients.emplace_back([&] {
        reply = plovrek::testing::http_request(server.port(), "POST", "/v1/chat/completions", body);
      });
    }
    for (auto& client : clients) client.join();
  }
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 413u) << reply.body << server.log();
    const auto error = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << reply.body;
    EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    EXPECT_EQ(error["error"]["message"],
              "Request body too large: the document holds more than 1000000 JSON values");
  }

  EXPECT_EQ(plovrek::testing::chat_request(server.port(), "hello again").status, 200u)
      << server.log();
  const std::size_t peak = status_bytes(server.pid(), "VmHWM");
  ASSERT_GT(before, 0u);
  ASSERT_GE(peak, before);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's run time alone keeps hundreds of MiB resident: bound what the bodies added.
  EXPECT_LT(peak - before, kPeakLimitBytes * plovrek::testing::kResidentGrowthFactor)
      << "peak resident " << (peak >> 20) << " MiB, " << (before >> 20) << " MiB before";
#else
  EXPECT_LT(peak, kPeakLimitBytes) << "peak resident " << (peak >> 20) << " MiB";
#endif
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(HostileBody, OverQuotaIsRefusedBeforeTheBodyArrives) {
  upstream_.on("/plain", MockResponse::json(kMockChatAnswer));
  ServeProcess server(PLOVREK_BINARY, write_config("persistence:\n  anonymous_quota: reject\n"),
                      dir_ / "serve.log");
  ASSERT_TRUE(server.start()) << server.log();
  plovrek::testing::RawConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  // The head announces far more body than is sent: the answer must not wait for the rest.
  ASSERT_TRUE(connection.send_all(
      "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "content-length: 100000\r\n\r\n{\"model\":"));
  std::string received;
  connection.read(
      received, [](const std::string& r) { return r.find("}}") != std::string::npos; },
      std::chrono::seconds(10));
  ASSERT_TRUE(received.starts_with("HTTP/1.1 429")) << received << server.log();
  EXPECT_NE(received.find("\"type\":\"insufficient_quota\""), std::string::npos) << received;
  EXPECT_NE(server.log().find("Request rejected: user is over quota"), std::string::npos);
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
