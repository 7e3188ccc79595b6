// A loopback upstream with fixed behaviours, for manual runs and the proxy benchmark:
//   mock_upstream [--port N]   (prints "listening on http://127.0.0.1:PORT", runs until killed)
// Paths:
//   /v1/chat/completions   a fixed chat completion
//   /v1/stream             the same answer as server-sent events (three chunks and [DONE])
//   /v1/slow               the fixed completion after 1 s
//   /v1/error              500 with a JSON error body
//   /v1/context            400 context_length_exceeded

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/mock_upstream.hpp"

namespace {

constexpr const char* kCompletion =
    R"({"id":"chatcmpl-mock","object":"chat.completion","created":1700000000,"model":"mock",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the mock."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";

std::string chunk(const std::string& delta) {
  return R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"mock","choices":[{"index":0,"delta":{"content":")" +
         delta + R"("},"finish_reason":null}]})" + "\n\n";
}

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  using plovrek::testing::MockResponse;
  using namespace std::chrono_literals;
  std::uint16_t port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0)
      port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  plovrek::testing::MockUpstream upstream(port);
  upstream.on("/v1/chat/completions", MockResponse::json(kCompletion));
  upstream.on("/v1/stream", MockResponse::sse({{0ms, chunk("Hello")},
                                               {0ms, chunk(" from")},
                                               {0ms, chunk(" the mock.")},
                                               {0ms, "data: [DONE]\n\n"}}));
  MockResponse slow = MockResponse::json(kCompletion);
  slow.head_delay = 1000ms;
  upstream.on("/v1/slow", slow);
  upstream.on(
      "/v1/error",
      MockResponse::json(R"({"error":{"message":"mock failure","type":"server_error"}})", 500));
  upstream.on(
      "/v1/context",
      MockResponse::json(
          R"({"error":{"code":"context_length_exceeded","message":"maximum context length"}})",
          400));
  std::printf("listening on %s\n", upstream.url("").c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(100ms);
  return 0;
}
