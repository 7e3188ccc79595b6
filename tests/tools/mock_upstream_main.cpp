// A loopback upstream with fixed behaviours, for manual runs and the proxy benchmark. Its options,
// its output and its paths are the usage text below, which `mock_upstream --help` prints.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/mock_upstream.hpp"

namespace {

// Printed as it stands by --help, so a path registered in main or a changed delay has to be
// written here by hand as well.
constexpr const char* kUsage = R"(usage: mock_upstream [--port N] [--help]

A loopback upstream with fixed answers. Prints "listening on http://127.0.0.1:PORT", then every
request as it arrives ("request N METHOD TARGET BODY") and once answered ("finished N
completed|client_closed"); runs until SIGINT or SIGTERM.

options:
  --port N     listen on 127.0.0.1 port N (default 0: a free port)
  -h, --help   print this text and exit

paths:
  /v1/chat/completions   a fixed chat completion
  /v1/stream             the same answer as server-sent events (three chunks and [DONE])
  /v1/paced              server-sent events: one chunk every 100 ms, 100 chunks, then [DONE]
  /v1/stream-usage       two chunks with ": keepalive" between them, a usage-only chunk, no [DONE]
  /v1/stream-done        as /v1/stream-usage, then [DONE]
  /v1/stream-pause       one chunk, 2 s of silence, one more chunk and [DONE]
  /v1/echo               the request body as the assistant content; streamed (one chunk and
                         [DONE]) when the request has "stream": true
  /v1/slow               the fixed completion after 1 s
  /v1/error              500 with a JSON error body
  /v1/context            400 context_length_exceeded
)";

// Adjacent raw literals join into one string without line breaks. The content is the same sentence
// that the three chunks of /v1/stream spell out.
constexpr const char* kCompletion =
    R"({"id":"chatcmpl-mock","object":"chat.completion","created":1700000000,"model":"mock",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the mock."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";

// `delta` is pasted into the JSON unescaped, so it must hold no quote, backslash or control
// character; the callers here pass plain words and numbers. The line breaks sit in an ordinary
// literal because a raw one would send the backslashes themselves. The blank line they make ends
// the server-sent event.
std::string chunk(const std::string& delta) {
  return R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"mock","choices":[{"index":0,"delta":{"content":")" +
         delta + R"("},"finish_reason":null}]})" + "\n\n";
}

// Has an empty "choices" array, so a client that reads choices[0] without a check trips on it. The
// figures add up: 5 + 2 = 7.
constexpr const char* kUsageChunk =
    R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"mock","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,)"
    R"("total_tokens":7}})"
    "\n\n";

// Builds its answer with the JSON library rather than with chunk(), because the body is arbitrary
// text: dump() escapes its quotes and line breaks, which also keeps the streamed event on a single
// data line.
plovrek::testing::MockResponse echo(const plovrek::testing::RecordedRequest& request) {
  using nlohmann::json;
  using plovrek::testing::MockResponse;
  // With false as the last argument a malformed body gives a discarded value instead of an
  // exception. That value is not an object, so such a body is echoed in the plain, unstreamed
  // form.
  json parsed = json::parse(request.body, nullptr, false);
  // The is_object test has to come first: value() throws on anything that is not an object. A
  // missing "stream" counts as false.
  bool stream = parsed.is_object() && parsed.value("stream", false) == true;
  if (stream) {
    json chunk = {{"id", "chatcmpl-mock"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", "mock"},
                  {"choices", {{{"index", 0}, {"delta", {{"content", request.body}}}}}}};
    return MockResponse::sse({{std::chrono::milliseconds(0), "data: " + chunk.dump() + "\n\n"},
                              {std::chrono::milliseconds(0), "data: [DONE]\n\n"}});
  }
  json answer = {{"id", "chatcmpl-mock"},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", "mock"},
                 {"choices",
                  {{{"index", 0},
                    {"message", {{"role", "assistant"}, {"content", request.body}}},
                    {"finish_reason", "stop"}}}}};
  return MockResponse::json(answer.dump());
}

// Prints what has changed since the last call. `announced` and `done` belong to the caller and
// carry over between calls; both go by position in the request list, so a request must keep its
// index for as long as the program runs.
void print_progress(const plovrek::testing::MockUpstream& upstream, std::size_t& announced,
                    std::vector<bool>& done) {
  // One copy serves both loops, so a request that arrives and ends between two calls still gets
  // its "request" line before its "finished" line.
  auto requests = upstream.requests();
  for (; announced < requests.size(); ++announced) {
    const auto& r = requests[announced];
    std::printf("request %zu %s %s %s\n", announced + 1, r.method.c_str(), r.target.c_str(),
                r.body.c_str());
  }
  // Keeps the flags already set and adds false for each new request.
  done.resize(requests.size(), false);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Skips requests already reported and those still in progress. If both flags are set, the line
    // below says "completed".
    if (done[i] || !(requests[i].completed || requests[i].client_closed)) continue;
    done[i] = true;
    std::printf("finished %zu %s\n", i + 1, requests[i].completed ? "completed" : "client_closed");
  }
  // Output to a pipe is buffered in blocks, so without this a script that reads the lines would
  // get them late.
  std::fflush(stdout);
}

// The type a signal handler may portably write to; volatile makes the loop in main read it afresh
// on each round.
volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  using plovrek::testing::MockResponse;
  using namespace std::chrono_literals;
  std::uint16_t port = 0;
  // Help is looked for in a pass of its own, before the port is used, so `--port 8080 --help`
  // prints the text and opens no socket.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Stops one short of the end so that argv[i + 1] exists. A trailing --port without a value is
  // ignored, the last of several wins, and text that is not a number becomes 0, which asks for a
  // free port.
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
  // 100 chunks at 100 ms make a stream of about ten seconds, with the contents "0 " to "99 ".
  std::vector<std::pair<MockResponse::Delay, std::string>> paced;
  for (int i = 0; i < 100; ++i) paced.emplace_back(100ms, chunk(std::to_string(i) + " "));
  paced.emplace_back(0ms, "data: [DONE]\n\n");
  upstream.on("/v1/paced", MockResponse::sse(paced));
  // One list serves two paths: it is registered for /v1/stream-usage first, and the [DONE] event
  // is added afterwards for /v1/stream-done. Swapping those steps would give both paths the
  // terminator.
  std::vector<std::pair<MockResponse::Delay, std::string>> usage{
      {0ms, chunk("Hel")}, {0ms, ": keepalive\n\n"}, {0ms, chunk("lo")}, {0ms, kUsageChunk}};
  upstream.on("/v1/stream-usage", MockResponse::sse(usage));
  usage.emplace_back(0ms, "data: [DONE]\n\n");
  upstream.on("/v1/stream-done", MockResponse::sse(usage));
  upstream.on("/v1/stream-pause",
              MockResponse::sse(
                  {{0ms, chunk("Hello")}, {2000ms, chunk(" later")}, {0ms, "data: [DONE]\n\n"}}));
  upstream.on_request("/v1/echo", echo);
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
  // Printed after the paths are registered, so a script that waits for this line can use any of
  // them at once. It is also how the caller learns the port when 0 was asked for.
  std::printf("listening on %s\n", upstream.url("").c_str());
  std::fflush(stdout);
  // The handlers do no more than set the flag; printing or shutting down inside one would not be
  // async-signal-safe.
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::size_t announced = 0;
  std::vector<bool> done;
  // Polls every 50 ms, so a request is reported, and a signal noticed, with about that much delay.
  while (!g_stop) {
    print_progress(upstream, announced, done);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}
