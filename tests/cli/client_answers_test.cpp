// What a client of `plovrek serve` sees when the upstream fails, and of a rich answer: the status
// a client can act on for each failure, whole and streamed, and an answer passed on whole and
// replayed from the response cache.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/chat_requests.hpp"
#include "tests/support/http2_client.hpp"
#include "tests/support/mock_answers.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using plovrek::testing::bare_chat_body;
using plovrek::testing::HttpReply;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::ServeProcess;

// The match is on the exact target, so a longer path or a query string would not count. The count
// runs over the mock's whole life; a test that makes several rounds must take the difference
// between two readings.
std::size_t calls_to(const MockUpstream& upstream, const std::string& path) {
  std::size_t count = 0;
  for (const auto& request : upstream.requests()) count += request.target == path ? 1 : 0;
  return count;
}

// The series of one metric family on /metrics: labels ("{...}") to value, as exposed.
std::map<std::string, std::string> series_of(std::uint16_t port, const std::string& family) {
  // Each call scrapes /metrics anew, so the map is a snapshot, and a caller that waits for a value
  // has to call again.
  std::istringstream lines(plovrek::testing::http_request(port, "GET", "/metrics").body);
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(lines, line);) {
    // The brace right after the name keeps out families that merely begin with it, as well as
    // comment lines and series without labels.
    if (!line.starts_with(family + "{")) continue;
    // The value follows the last space, as a label value may hold spaces itself. With family f,
    // the line f{a="b c"} 3 gives the key {a="b c"} and the value 3.
    const std::size_t space = line.rfind(' ');
    out[line.substr(family.size(), space - family.size())] = line.substr(space + 1);
  }
  return out;
}

// Holds the answers of a mock path until opened, or for 30 s at most.
class Gate {
 public:
  // The predicate makes an earlier open() count, so it does not matter which thread comes first.
  // The result of the timed wait is dropped: after 30 s the caller goes on as if the gate were
  // open, which keeps a failed test from hanging in the mock's handler.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  void open() {
    {
      // The flag changes under the mutex, so a waiter cannot check it, find it false and then miss
      // the notification before it sleeps. Nothing sets it back: once open, the gate stays open
      // for later callers.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Each test gets its own directory, mock upstream and refusing port. The server is a local of the
// test body, so it is gone before these members are destroyed and never outlives the upstream its
// configuration points to.
class ClientAnswers : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plovrek::testing::fresh_test_dir("answers"); }
  // After a failure the directory stays, so that the written config.yaml can still be looked at.
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // `primary` at /primary (the default) and `backup` at /backup, each with a 1 s time-out;
  // requests saying "fallback" try primary then backup, those saying "gone" go to a port where
  // nothing listens, those saying "patient" go to /patient, which has 30 s to answer.
  ServeProcess server(bool passthrough) {
    const fs::path config = dir_ / "config.yaml";
    // This URL leads to the refusing port. Its model gets no timeout_ms below, since the case is
    // about a refused connection and not about waiting.
    const std::string closed = refusing_.url() + "/v1";
    // The stream is a temporary, closed and flushed at the end of this one statement, so the file
    // is complete before the process is given its path. Splitting it into a named stream would
    // need an explicit close before the return.
    std::ofstream(config) << "version: \"v0.1\"\n"
                             "defaults:\n"
                             "  default_model: primary\n"
                             "  stream_passthrough: "
                          << (passthrough ? "true" : "false")
                          << "\n"
                             "models:\n"
                             "  - name: primary\n"
                             "    provider: openai\n"
                             "    endpoints:\n"
                             "      - url: "
                          << upstream_.url("/primary")
                          << "\n"
                             "        timeout_ms: 1000\n"
                             "  - name: backup\n"
                             "    provider: openai\n"
                             "    endpoints:\n"
                             "      - url: "
                          << upstream_.url("/backup")
                          << "\n"
                             "        timeout_ms: 1000\n"
                             "  - name: gone\n"
                             "    provider: openai\n"
                             "    endpoints:\n"
                             "      - url: "
                          << closed
                          << "\n"
                             "  - name: patient\n"
                             "    provider: openai\n"
                             "    endpoints:\n"
                             "      - url: "
                          << upstream_.url("/patient")
                          << "\n"
                             "        timeout_ms: 30000\n"
                             "signals:\n"
                             "  keyword:\n"
                             "    - name: fallback\n"
                             "      keywords: [\"fallback\"]\n"
                             "    - name: gone\n"
                             "      keywords: [\"gone\"]\n"
                             "    - name: patient\n"
                             "      keywords: [\"patient\"]\n"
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
                             "  - name: to_gone\n"
                             "    priority: 90\n"
                             "    conditions:\n"
                             "      - signal: keyword.gone\n"
                             "        value: true\n"
                             "    action:\n"
                             "      strategy: default\n"
                             "      primary_model: gone\n"
                             "  - name: to_patient\n"
                             "    priority: 80\n"
                             "    conditions:\n"
                             "      - signal: keyword.patient\n"
                             "        value: true\n"
                             "    action:\n"
                             "      strategy: default\n"
                             "      primary_model: patient\n";
    // The process is only set up here; the test calls start() and checks it. A second call in the
    // same test rewrites the same config.yaml, so the earlier server must have been stopped by
    // then.
    return ServeProcess(PLOVREK_BINARY, config, dir_ / "serve.log");
  }

  // Empty until SetUp() has run; server() puts the configuration and the log path under it.
  fs::path dir_;
  // It keeps the answers set for a path until they are replaced, and its record of requests grows
  // through the whole test, hence the before and after counts in the tests.
  MockUpstream upstream_;
  plovrek::testing::RefusingPort refusing_;  // where requests saying "gone" go
};

// The response is taken by value, so a shared one passed in stays as it was. The header is
// appended and does not replace one of the same name.
MockResponse with_header(MockResponse response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

// One table of failures is run against a buffering server and then a passthrough one. Each row
// sets both mock models, sends one request and checks the status, the error object, the
// retry-after header and how many calls each model got.
TEST_F(ClientAnswers, UpstreamFailuresAnswerWithTheStatusAClientCanActOn) {
  // An answer that starts well and then breaks off: the first 30 bytes of a good completion and a
  // stray x, which can never parse as a whole answer.
  MockResponse cut = MockResponse::json(plovrek::testing::kMockChatAnswer);
  cut.chunks = {{0ms, std::string(plovrek::testing::kMockChatAnswer).substr(0, 30)}, {0ms, "x"}};
  // The last chunk meant here is not one of those listed above: the test of a broken stream sets
  // the same flag and still expects both of its events to arrive.
  cut.drop_before_last_chunk = true;
  MockResponse slow = MockResponse::json(plovrek::testing::kMockChatAnswer);
  // The head comes after 2.5 s, well past the 1 s time-out of primary, so the call times out with
  // a clear margin on a slow machine too.
  slow.head_delay = 2500ms;
  const MockResponse ok = MockResponse::json(plovrek::testing::kMockChatAnswer);
  // The 400 and 422 rows share this body, and both expect its message to reach the client word for
  // word.
  const std::string bad_parameter =
      R"({"error":{"message":"Unrecognized request argument: foo","type":"invalid_request_error"}})";

  // An empty optional does not mean the same for each field: without a code the error object must
  // have no code key, without retry_after the header must be empty, but without a message the text
  // is simply not compared.
  struct Case {
    const char* name;
    std::string text;  // the request's text: picks the rule
    MockResponse primary;
    MockResponse backup;
    unsigned status;
    const char* type;
    std::optional<std::string> code;
    std::optional<std::string> retry_after;
    std::optional<std::string> message;  // the whole message, when it is the upstream's own
    // Exact numbers for this row alone. A 1 for a failed primary also says that the call is not
    // repeated, and a 0 for backup that no other model is tried unless the rule asks for it.
    std::size_t primary_calls;
    std::size_t backup_calls;
  };
  // Rows outside the fallback rule give backup a good answer, so a fallback taken by mistake would
  // show up as a 200 and as an extra call. The two mixed fallback rows mirror each other: 429 then
  // 503 gives 502 and loses the wait of 5, while 503 then 429 gives 429 and keeps it.
  const Case cases[] = {
      {"400 with an error object", "hello", MockResponse::json(bad_parameter, 400), ok, 400,
       "invalid_request_error", std::nullopt, std::nullopt, "Unrecognized request argument: foo", 1,
       0},
      {"413", "hello", MockResponse::text("too large", 413), ok, 413, "invalid_request_error",
       std::nullopt, std::nullopt, std::nullopt, 1, 0},
      {"422", "hello", MockResponse::json(bad_parameter, 422), ok, 422, "invalid_request_error",
       std::nullopt, std::nullopt, "Unrecognized request argument: foo", 1, 0},
      {"context length", "hello",
       MockResponse::json(R"({"error":{"message":"too long","code":"context_length_exceeded"}})",
                          400),
       ok, 400, "invalid_request_error", "context_length_exceeded", std::nullopt, std::nullopt, 1,
       0},
      {"404", "hello", MockResponse::text("no such model", 404), ok, 502, "upstream_error",
       "upstream_error", std::nullopt, std::nullopt, 1, 0},
      {"429", "hello",
       with_header(MockResponse::json(R"({"error":{"message":"slow down"}})", 429), "retry-after",
                   "17"),
       ok, 429, "rate_limit_exceeded", "rate_limit_exceeded", "17", std::nullopt, 1, 0},
      {"401", "hello", MockResponse::text("bad key", 401), ok, 502, "upstream_auth_error",
       "upstream_auth_error", std::nullopt, std::nullopt, 1, 0},
      {"403", "hello", MockResponse::text("forbidden", 403), ok, 502, "upstream_auth_error",
       "upstream_auth_error", std::nullopt, std::nullopt, 1, 0},
      {"503", "hello", MockResponse::text("busy", 503), ok, 502, "upstream_error", "upstream_error",
       std::nullopt, std::nullopt, 1, 0},
      {"reset mid-answer", "hello", cut, ok, 502, "upstream_error", "upstream_error", std::nullopt,
       std::nullopt, 1, 0},
      {"error object under 200", "hello", MockResponse::json(R"({"error":{"message":"boom"}})"), ok,
       502, "upstream_error", "upstream_error", std::nullopt, std::nullopt, 1, 0},
      {"time-out", "hello", slow, ok, 504, "upstream_timeout", "upstream_timeout", std::nullopt,
       std::nullopt, 1, 0},
      {"refused connection", "gone", ok, ok, 502, "upstream_error", "upstream_error", std::nullopt,
       std::nullopt, 0, 0},
      // Several models tried: the last failure decides, a time-out anywhere gives 504.
      {"fallback: 429 then 503", "fallback",
       with_header(MockResponse::json("{}", 429), "retry-after", "5"),
       MockResponse::text("busy", 503), 502, "upstream_error", "upstream_error", std::nullopt,
       std::nullopt, 1, 1},
      {"fallback: 503 then 429", "fallback", MockResponse::text("busy", 503),
       with_header(MockResponse::json("{}", 429), "retry-after", "5"), 429, "rate_limit_exceeded",
       "rate_limit_exceeded", "5", std::nullopt, 1, 1},
      {"fallback: time-out then 500", "fallback", slow, MockResponse::text("x", 500), 504,
       "upstream_timeout", "upstream_timeout", std::nullopt, std::nullopt, 1, 1},
  };

  // Passthrough is set in the configuration file, so each setting needs a server of its own.
  for (const bool passthrough : {false, true}) {
    ServeProcess serve = server(passthrough);
    ASSERT_TRUE(serve.start()) << serve.log();
    for (const bool stream : {false, true}) {
      // A streamed request without passthrough is the buffered call replayed: covered whole.
      if (stream != passthrough) continue;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", whole"));
        // Both paths are set for each row, even when one should not be called, because the mock
        // would otherwise still hold the answer of the row before.
        upstream_.on("/primary", c.primary);
        upstream_.on("/backup", c.backup);
        // The mock lives across all rows and both servers, so only the growth of the counts
        // belongs to this row.
        const std::size_t primary_before = calls_to(upstream_, "/primary");
        const std::size_t backup_before = calls_to(upstream_, "/backup");
        // Many rows send the very same "hello" request, yet each expects a new upstream call. A
        // failure kept in the response cache would answer the next row and break its count.
        const HttpReply reply = plovrek::testing::http_request(
            serve.port(), "POST", "/v1/chat/completions", bare_chat_body(c.text, stream));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // With exceptions off, a body that is not JSON gives a discarded value, which fails the
        // object check below and prints the body instead of throwing out of the test.
        const json body = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        const json& error = body["error"];
        EXPECT_EQ(error["type"], c.type) << reply.body;
        if (c.code) {
          EXPECT_EQ(error["code"], *c.code) << reply.body;
        } else {
          EXPECT_FALSE(error.contains("code")) << reply.body;
        }
        if (c.message) {
          EXPECT_EQ(error["message"], *c.message);
        }
        EXPECT_EQ(reply.header("retry-after"), c.retry_after.value_or(""));
        // The client must not learn where the upstream lives: neither the loopback address nor any
        // URL may show in the error body.
        EXPECT_EQ(reply.body.find("127.0.0.1"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("http"), std::string::npos) << reply.body;
        // An error wrapped twice on its way up would repeat this prefix.
        EXPECT_EQ(reply.body.find("model call failed: model call failed"), std::string::npos);
        EXPECT_EQ(calls_to(upstream_, "/primary") - primary_before, c.primary_calls);
        EXPECT_EQ(calls_to(upstream_, "/backup") - backup_before, c.backup_calls);
      }
    }
    EXPECT_EQ(serve.stop(), 0) << serve.log();
  }
}

// Identical requests share one upstream call through the response cache; when it fails, each
// client is answered as the one whose request made the call.
TEST_F(ClientAnswers, RequestsSharingOneFailedCallEachGetItsStatus) {
  // The handler is kept by the upstream, a fixture member that outlives the test body, so the gate
  // is held by shared ownership and not by reference to a local.
  auto gate = std::make_shared<Gate>();
  upstream_.on_request("/patient", [gate](const plovrek::testing::RecordedRequest&) {
    gate->wait();
    return with_header(MockResponse::json(R"({"error":{"message":"slow down"}})", 429),
                       "retry-after", "17");
  });
  ServeProcess serve = server(false);
  ASSERT_TRUE(serve.start()) << serve.log();
  // The key must match the exposed labels exactly, their order included. The series may be absent
  // before the first miss, which counts as zero.
  const auto misses = [&] {
    const auto series = series_of(serve.port(), "plovrek_cache_operations_total");
    const auto found = series.find(R"({backend="model_response",operation="get",status="miss"})");
    return found == series.end() ? 0.0 : std::stod(found->second);
  };
  const double before = misses();

  constexpr int kClients = 4;
  // Sized before the threads start, so each one writes only its own element and nothing
  // reallocates under them. No lock is needed, as the results are read after the joins.
  std::vector<HttpReply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, since the loop changes it while the threads run; the rest is
    // shared by reference and lives past the joins.
    clients.emplace_back([&, i] {
      replies[i] = plovrek::testing::http_request(serve.port(), "POST", "/v1/chat/completions",
                                                  bare_chat_body("patient", false));
    });
  }
  // The upstream answers once every request has missed the cache and waits on the one call.
  const bool all_waiting =
      plovrek::testing::poll_until([&] { return misses() >= before + kClients; }, 20s);
  // The gate opens whether or not all four were seen waiting, and the check of that comes after
  // the joins. Returning early from here would destroy joinable threads, which ends the whole
  // program. The 20 s wait above is shorter than the 30 s of the gate and of the model's time-out,
  // so neither runs out first.
  gate->open();
  for (auto& client : clients) client.join();
  ASSERT_TRUE(all_waiting) << serve.log();

  for (const HttpReply& reply : replies) {
    // The client whose request made the call and those that waited on it must be told the same
    // thing, the upstream's retry-after included.
    EXPECT_EQ(reply.status, 429u) << reply.body;
    EXPECT_EQ(reply.header("retry-after"), "17");
    const json body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body["error"]["type"], "rate_limit_exceeded") << reply.body;
  }
  // Four misses but one call: this shows that the requests were joined and did not each fail by
  // themselves.
  EXPECT_EQ(calls_to(upstream_, "/patient"), 1u);
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// The first request fills the cache and is compared field by field; the second asks for the same
// thing as a stream and is rebuilt from the stored answer. Choice 0 has content with log
// probabilities, choice 1 a refusal with null content, so the replay has to treat the two
// differently.
TEST_F(ClientAnswers, RichAnswersArePassedOnWholeAndReplayedWithEveryChoice) {
  const json answer = json::parse(R"({
    "id": "chatcmpl-upstream-1", "object": "chat.completion", "created": 1700000000,
    "model": "vendor-model-2026", "system_fingerprint": "fp_42", "service_tier": "default",
    "choices": [
      {"index": 0, "message": {"role": "assistant", "content": "Paris.", "refusal": null,
        "annotations": [{"type": "url_citation", "url_citation": {"url": "https://example.org",
          "title": "Example", "start_index": 0, "end_index": 6}}]},
       "logprobs": {"content": [{"token": "Paris", "logprob": -0.01, "bytes": [80], "top_logprobs": []}]},
       "finish_reason": "stop"},
      {"index": 1, "message": {"role": "assistant", "content": null,
        "refusal": "I can't help with that."},
       "logprobs": null, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 9, "total_tokens": 21,
      "prompt_tokens_details": {"cached_tokens": 4, "audio_tokens": 0},
      "completion_tokens_details": {"reasoning_tokens": 3, "accepted_prediction_tokens": 0}}})");
  upstream_.on("/primary", MockResponse::json(answer.dump()));
  ServeProcess serve = server(false);
  ASSERT_TRUE(serve.start()) << serve.log();

  // "stream": false, so that the streamed request's upstream body (sent whole) is the same.
  json request = {{"model", "auto"},
                  {"stream", false},
                  {"n", 2},
                  {"logprobs", true},
                  {"messages", {{{"role", "user"}, {"content", "Capital of France?"}}}}};
  const HttpReply whole =
      plovrek::testing::http_request(serve.port(), "POST", "/v1/chat/completions", request.dump());
  ASSERT_EQ(whole.status, 200u) << whole.body;
  // Whole objects are compared, so a field lost, added or changed on the way fails the test,
  // wherever it is nested. Key order does not matter to the comparison.
  json expected = answer;
  expected["model"] = "primary";  // the answering model names the answer
  EXPECT_EQ(json::parse(whole.body), expected);

  // The same request streamed is answered from the response cache and replayed.
  request["stream"] = true;
  // This asks for the closing usage chunk checked at the end. Neither it nor the stream flag may
  // keep the request from finding the stored answer.
  request["stream_options"] = {{"include_usage", true}};
  const HttpReply replayed =
      plovrek::testing::http_request(serve.port(), "POST", "/v1/chat/completions", request.dump());
  ASSERT_EQ(replayed.status, 200u) << replayed.body;
  // Still one call after two requests, so the stream came from the cache and not from the model.
  EXPECT_EQ(calls_to(upstream_, "/primary"), 1u);
  std::vector<json> chunks;
  bool done = false;
  std::size_t at = 0;
  // Each event runs from its "data: " prefix, six characters, to the next blank line. For "data:
  // {}" the prefix is at 0 and the blank line at 8, so two characters are taken from 6 on. The
  // search resumes at the blank line, so text inside an event is not taken for a new one.
  while ((at = replayed.body.find("data: ", at)) != std::string::npos) {
    const std::size_t end = replayed.body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << replayed.body;
    const std::string data = replayed.body.substr(at + 6, end - at - 6);
    at = end;
    // The end marker is not JSON and has to be caught before the parse below.
    if (data == "[DONE]") {
      done = true;
      continue;
    }
    EXPECT_FALSE(done) << "an event after [DONE]";
    chunks.push_back(json::parse(data));
  }
  EXPECT_TRUE(done) << replayed.body;
  ASSERT_FALSE(chunks.empty()) << replayed.body;
  // The pieces are gathered by choice index, as chunks of different choices may come in any order.
  std::string content[2];
  std::string refusal[2];
  int finishes = 0;
  int logprobs = 0;
  for (const json& chunk : chunks) {
    EXPECT_EQ(chunk["id"], "chatcmpl-upstream-1");
    EXPECT_EQ(chunk["created"], 1700000000);
    EXPECT_EQ(chunk["model"], "primary");
    // What the answer says of itself comes on every chunk, as an upstream streams it.
    EXPECT_EQ(chunk["system_fingerprint"], "fp_42") << chunk.dump();
    EXPECT_EQ(chunk["service_tier"], "default") << chunk.dump();
    for (const json& choice : chunk["choices"]) {
      const int index = choice["index"];
      // The index picks an element of the two-element arrays, so another value must stop the test
      // before it is used.
      ASSERT_TRUE(index == 0 || index == 1) << chunk.dump();
      const json& delta = choice["delta"];
      // Reading the text as a string throws on null. The replay must therefore leave out the null
      // content of choice 1 and the null refusal of choice 0, not send them as null.
      if (delta.contains("content")) content[index] += delta["content"].get<std::string>();
      if (delta.contains("refusal")) refusal[index] += delta["refusal"].get<std::string>();
      // The key is counted wherever it is present, so the total of 2 below holds only if
      // unfinished chunks omit it instead of carrying a null.
      if (choice.contains("finish_reason")) ++finishes;
      // A choice's log probabilities travel with its content; a choice without them has none.
      if (choice.contains("logprobs")) {
        ++logprobs;
        EXPECT_EQ(index, 0) << chunk.dump();
        EXPECT_TRUE(delta.contains("content")) << chunk.dump();
        EXPECT_EQ(choice["logprobs"], answer["choices"][0]["logprobs"]);
      }
    }
  }
  EXPECT_EQ(content[0], "Paris.");
  EXPECT_EQ(refusal[1], "I can't help with that.");
  EXPECT_EQ(finishes, 2);
  EXPECT_EQ(logprobs, 1);
  // The usage comes last, on a chunk without choices, and the loop above passes over its empty
  // list. Its nested token details must survive the cache as well.
  const json& last = chunks.back();
  EXPECT_TRUE(last["choices"].empty()) << last.dump();
  EXPECT_EQ(last["usage"], answer["usage"]);
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// A model that answers a stream request with a whole completion is called once: the answer it
// gave reaches the client as events, with the usage chunk asked for, and is accounted once.
TEST_F(ClientAnswers, WholeAnswerToAStreamRequestIsReplayedNotAskedAgain) {
  upstream_.on("/primary", MockResponse::json(plovrek::testing::kMockChatAnswer));
  // With passthrough on, the server expects events from the model but gets one JSON body, which it
  // has to turn into events itself.
  ServeProcess serve = server(true);
  ASSERT_TRUE(serve.start()) << serve.log();
  json request = json::parse(bare_chat_body("hello once", true));
  request["stream_options"] = {{"include_usage", true}};
  const HttpReply reply =
      plovrek::testing::http_request(serve.port(), "POST", "/v1/chat/completions", request.dump());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(reply.header("content-type").find("text/event-stream"), std::string::npos);
  EXPECT_EQ(calls_to(upstream_, "/primary"), 1u);
  const json whole = json::parse(plovrek::testing::kMockChatAnswer);
  const std::string content = whole["choices"][0]["message"]["content"];
  std::string streamed;
  bool usage = false;
  // Searching with the opening brace skips the end marker, so each match can be parsed. The loop
  // moves on by setting the position to the end of the event.
  for (std::size_t at = 0; (at = reply.body.find("data: {", at)) != std::string::npos;) {
    const std::size_t end = reply.body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << reply.body;
    const json chunk = json::parse(reply.body.substr(at + 6, end - at - 6));
    at = end;
    for (const json& choice : chunk["choices"]) {
      if (choice["delta"].contains("content")) streamed += choice["delta"]["content"];
    }
    // The last chunk with a usage key decides, so a null on an earlier chunk does no harm as long
    // as the final one equals the model's own figures.
    if (chunk.contains("usage")) usage = chunk["usage"] == whole["usage"];
  }
  EXPECT_EQ(streamed, content) << reply.body;
  EXPECT_TRUE(usage) << reply.body;
  EXPECT_NE(reply.body.find("data: [DONE]"), std::string::npos) << reply.body;
  // Read after the reply has ended; a second call or a replay counted by itself would raise the
  // total above one.
  const HttpReply usage_report = plovrek::testing::http_request(serve.port(), "GET", "/v1/usage");
  EXPECT_EQ(plovrek::testing::total_requests(usage_report), 1.0) << usage_report.body;
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

// A chat POST over HTTP/1.1 as the bytes a client writes.
std::string chat_post(const std::string& body) {
  // The length is in bytes, which is what content-length means. No connection header is sent, so
  // under HTTP/1.1 the connection stays open until the test closes it.
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: plovrek\r\n"
         "content-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether the upstream has seen request number `index` left by its client (plovrek).
bool was_cut(const std::vector<plovrek::testing::RecordedRequest>& requests, std::size_t index) {
  // The size is checked first, so a request that has not arrived yet reads as not cut instead of
  // reaching past the end.
  return requests.size() > index && requests[index].client_closed;
}

// Whether the upstream saw request number `index` left by its client, within 5 s.
bool client_closed(const MockUpstream& upstream, std::size_t index) {
  // The lambda takes the index by value and looks at the record of requests it is handed, with the
  // same rule that the HTTP/2 branches use while they wait.
  return upstream.wait_until([index](const auto& requests) { return was_cut(requests, index); },
                             5s);
}

// How long after `left` (when the client left) the upstream saw request `index` cut. The cut must
// follow the client, not the model's next chunk or its time-out, which are seconds away here.
constexpr auto kCutBound = 1s;
// The request must exist and have ended, so callers assert client_closed() first. Both times are
// on the steady clock, so a change of the wall clock cannot distort the difference.
std::chrono::milliseconds cut_delay(const MockUpstream& upstream, std::size_t index,
                                    std::chrono::steady_clock::time_point left) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(upstream.requests()[index].ended -
                                                               left);
}

// The sum of a metric family's series whose labels hold `label` ("" for all).
double sum_of(std::uint16_t port, const std::string& family, const std::string& label = "") {
  // A family that is not exposed yet sums to zero, which lets a test take a baseline before the
  // first event. The label is a plain substring; callers pass the status with its quotes, "499",
  // so that it matches a whole label value.
  double sum = 0;
  for (const auto& [labels, value] : series_of(port, family)) {
    if (label.empty() || labels.find(label) != std::string::npos) sum += std::stod(value);
  }
  return sum;
}

// A client that gives up while the model is still silent (before its first token): the upstream
// call is cut at once, and the request is the client's (status 499), not a model failure: no
// 504, no model error in the metrics or the user's usage, no ERROR line. Whole and streamed,
// over HTTP/1.1 and HTTP/2.
TEST_F(ClientAnswers, ClientThatLeavesBeforeTheAnswerIsNotAnUpstreamFailure) {
  MockResponse silent = MockResponse::json(plovrek::testing::kMockChatAnswer);
  // The model stays silent for 30 s while each client leaves after about one, so a cut within the
  // bound can only come from the client.
  silent.head_delay = 30s;
  upstream_.on("/patient", silent);
  ServeProcess serve = server(true);
  ASSERT_TRUE(serve.start()) << serve.log();
  struct Case {
    const char* name;
    bool http2;
    bool stream;
  };
  const Case cases[] = {{"HTTP/1.1 whole", false, false},
                        {"HTTP/1.1 streamed", false, true},
                        {"HTTP/2 whole", true, false},
                        {"HTTP/2 streamed", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters keep growing over the four cases, so this one is compared with its value before
    // the case. The 504 and error totals need no baseline, as no case may raise them at all.
    const double gone_before = sum_of(serve.port(), "plovrek_requests_total", "\"499\"");
    const double errors_before = sum_of(serve.port(), "plovrek_model_request_errors_total");
    // The number of requests so far is also the index of the next one: with none recorded, the
    // test waits for one request and then looks at index 0.
    const std::size_t asked = upstream_.requests().size();
    const std::string body = bare_chat_body("be patient", c.stream);
    // Only the protocol under test opens a connection. Both are declared outside the branch so
    // that the connection stays open until the test ends it on purpose.
    std::optional<plovrek::testing::RawConnection> h1;
    std::optional<plovrek::testing::Http2Client> h2;
    std::int32_t stream_id = 0;
    if (c.http2) {
      h2.emplace(serve.port());
      stream_id =
          h2->submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
      // The client leaves only once the upstream has the request; leaving earlier would test a
      // request that never reached the model.
      ASSERT_TRUE(h2->run_until([&] { return upstream_.requests().size() > asked; }));
    } else {
      h1.emplace(serve.port());
      ASSERT_TRUE(h1->send_all(chat_post(body)));
      ASSERT_TRUE(upstream_.wait_for_requests(asked + 1));
    }
    // The model thinks for a second; the client gives up.
    std::this_thread::sleep_for(1s);
    // Taken just before the client leaves, so the measured delay covers the whole way through the
    // server to the upstream.
    const auto left = std::chrono::steady_clock::now();
    if (c.http2) {
      h2->reset(stream_id);
      // The HTTP/2 client is kept running after the reset until the cut shows at the upstream. The
      // result is ignored here because the assertion after the branch checks it.
      h2->run_until([&] { return was_cut(upstream_.requests(), asked); }, 5s);
    } else {
      h1->close();
    }
    ASSERT_TRUE(client_closed(upstream_, asked)) << "the upstream call was not cut";
    EXPECT_LT(cut_delay(upstream_, asked, left), kCutBound);
    const auto bound = std::chrono::steady_clock::now() + 10s;
    // The count may come a moment after the upstream sees the cut, so it is polled for up to 10 s.
    // The check below then asks for exactly one more, which also catches a request counted twice.
    while (sum_of(serve.port(), "plovrek_requests_total", "\"499\"") < gone_before + 1 &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sum_of(serve.port(), "plovrek_requests_total", "\"499\""), gone_before + 1);
    EXPECT_EQ(sum_of(serve.port(), "plovrek_requests_total", "\"504\""), 0);
    EXPECT_EQ(sum_of(serve.port(), "plovrek_model_request_errors_total"), errors_before);
    EXPECT_EQ(sum_of(serve.port(), "plovrek_errors_total"), 0);
  }
  // Nothing was answered: the user's usage holds the four requests, no error, no token, no cost.
  const HttpReply usage = plovrek::testing::http_request(serve.port(), "GET", "/v1/usage");
  const json report = json::parse(usage.body, nullptr, false);
  ASSERT_TRUE(report.contains("usage")) << usage.body;
  // Each numeric total other than the request count must be zero, whatever its name, so a total
  // added later is held to the same rule.
  for (const auto& [key, value] : report["usage"].items()) {
    if (key == "total_requests" || !value.is_number()) continue;
    EXPECT_EQ(value.get<double>(), 0.0) << key << " in " << usage.body;
  }
  EXPECT_EQ(usage.body.find("model_error"), std::string::npos) << usage.body;
  // The server is stopped before its log is read, so the lines of the last request are there.
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  // One INFO line a request that names it, with no ERROR line anywhere.
  std::istringstream lines(serve.log());
  std::set<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    if (line.find("Client closed the request before the answer") == std::string::npos) continue;
    EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    EXPECT_NE(line.find("model=patient"), std::string::npos) << line;
    const std::size_t elapsed = line.find("elapsed_seconds=");
    ASSERT_NE(elapsed, std::string::npos) << line;
    // The offset 16 is the length of "elapsed_seconds=", and the conversion stops at the first
    // character that is not part of the number.
    EXPECT_GE(std::stod(line.substr(elapsed + 16)), 1.0) << line;
    const std::size_t at = line.find("request_id=");
    ASSERT_NE(at, std::string::npos) << line;
    // The id ends at a space or a closing brace, whichever comes first; if neither follows, the
    // rest of the line is taken. The set keeps one entry per id, so its size counts requests and
    // not lines.
    ids.insert(line.substr(at, line.find_first_of(" }", at) - at));
  }
  EXPECT_EQ(ids.size(), std::size(cases)) << serve.log();
}

// A client that leaves a stream while the model is silent between chunks: the upstream call is
// cut at once, not at the model's next chunk or time-out. Over HTTP/1.1 and HTTP/2.
TEST_F(ClientAnswers, ClientThatLeavesAPausedStreamCutsTheUpstreamCall) {
  const std::string chunk =
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"content":"thinking"}}]})"
      "\n\n";
  // One event at once, then 30 s of silence before the next: the client leaves in that gap, when
  // the server has nothing to write that could tell it the client is gone.
  upstream_.on("/patient",
               MockResponse::sse({{0ms, chunk}, {30s, chunk}, {0ms, "data: [DONE]\n\n"}}));
  ServeProcess serve = server(true);
  ASSERT_TRUE(serve.start()) << serve.log();
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const std::size_t asked = upstream_.requests().size();
    const std::string body = bare_chat_body("be patient", true);
    std::optional<plovrek::testing::RawConnection> h1;
    std::optional<plovrek::testing::Http2Client> h2;
    std::chrono::steady_clock::time_point left;
    if (http2) {
      h2.emplace(serve.port());
      const std::int32_t id =
          h2->submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
      // Waiting for the first event to reach the client makes sure that the answer is under way,
      // unlike in the test above, where nothing had been sent.
      ASSERT_TRUE(
          h2->run_until([&] { return h2->stream(id).body.find("thinking") != std::string::npos; }));
      left = std::chrono::steady_clock::now();
      h2->reset(id);
      h2->run_until([&] { return was_cut(upstream_.requests(), asked); }, 5s);
    } else {
      h1.emplace(serve.port());
      ASSERT_TRUE(h1->send_all(chat_post(body)));
      std::string received;
      h1->read(
          received,
          [](const std::string& text) { return text.find("thinking") != std::string::npos; }, 5s);
      // The read may also end at its 5 s limit, so the text is checked before the client leaves.
      ASSERT_NE(received.find("thinking"), std::string::npos) << received;
      left = std::chrono::steady_clock::now();
      h1->close();
    }
    ASSERT_TRUE(client_closed(upstream_, asked)) << "the upstream call was not cut";
    EXPECT_LT(cut_delay(upstream_, asked, left), kCutBound);
  }
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  // A stream ended by its client must not be logged as one that the upstream broke off.
  EXPECT_EQ(serve.log().find("Upstream stream failed mid-response"), std::string::npos)
      << serve.log();
}

// A stream whose upstream breaks off after two chunks ends, over both protocols, with the two
// chunks, one typed error event that names the model and the end marker; the transport's own
// words go to the warning line only, which carries its request's spans.
TEST_F(ClientAnswers, StreamThatBreaksOffEndsWithATypedErrorEvent) {
  // The text goes into the JSON as it is, so it must need no escaping.
  const auto chunk = [](const std::string& text) {
    return R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
           R"("choices":[{"index":0,"delta":{"content":")" +
           text + "\"}}]}\n\n";
  };
  // Both events are sent at once and the connection then drops without a proper end or a [DONE]
  // from the model, so the end marker the client gets has to come from the server.
  MockResponse broken = MockResponse::sse({{0ms, chunk("one")}, {0ms, chunk("two")}});
  broken.drop_before_last_chunk = true;
  upstream_.on("/primary", broken);
  ServeProcess serve = server(true);
  ASSERT_TRUE(serve.start()) << serve.log();
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const std::string body = bare_chat_body("hello", true);
    std::string received;
    if (http2) {
      plovrek::testing::Http2Client h2(serve.port());
      const std::int32_t id =
          h2.submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
      ASSERT_TRUE(h2.wait_closed(id));
      received = h2.stream(id).body;
    } else {
      const HttpReply reply =
          plovrek::testing::http_request(serve.port(), "POST", "/v1/chat/completions", body);
      // The status is 200 although the stream fails: it went out with the first event, so the
      // failure can only be told inside the stream.
      ASSERT_EQ(reply.status, 200u) << reply.body;
      received = reply.body;
    }
    const std::string events = chunk("one") + chunk("two");
    // The events must arrive byte for byte, even with the upstream's own model name "m" in them,
    // while the error event names the configured model.
    ASSERT_TRUE(received.starts_with(events)) << received;
    const std::string rest = received.substr(events.size());
    ASSERT_TRUE(rest.starts_with("data: {") && rest.ends_with("}\n\ndata: [DONE]\n\n")) << rest;
    const json event = json::parse(rest.substr(6, rest.find("\n\n") - 6));
    // The whole object is compared, so an extra field or any wording from the transport would fail
    // here.
    EXPECT_EQ(event, json::parse(R"({"error":{"message":"Model 'primary' failed: its upstream )"
                                 R"(stream broke off","type":"upstream_error",)"
                                 R"("code":"upstream_error"}})"));
  }
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  std::istringstream lines(serve.log());
  std::size_t warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Upstream stream failed mid-response") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("chat_completions_request"), std::string::npos) << line;
  }
  // One warning for each of the two protocols; more would mean that the same failure is reported
  // twice.
  EXPECT_EQ(warnings, 2u) << serve.log();
}

}  // namespace
