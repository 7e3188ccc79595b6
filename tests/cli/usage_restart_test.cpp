// `plovrek serve` with persistence, stopped and started again on the same database: the token and
// decision series it restores are the ones it counted live before it stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/env_guard.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using plovrek::testing::HttpReply;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::RecordedRequest;
using plovrek::testing::ServeProcess;

// A whole answer with cached prompt tokens in its usage, or the same streamed with the usage in a
// last chunk of its own, as the request asks.
MockResponse answer(const RecordedRequest& request) {
  // With exceptions turned off, a body that isn't JSON yields a discarded value. That is no
  // object, so such a request gets the whole answer.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("stream", false) != true) {
    return MockResponse::json(json{{"id", "chatcmpl-whole"},
                                   {"object", "chat.completion"},
                                   {"created", 1700000000},
                                   {"model", "vendor-model"},
                                   {"choices",
                                    {{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", "Paris."}}},
                                      {"finish_reason", "stop"}}}},
                                   {"usage",
                                    {{"prompt_tokens", 12},
                                     {"completion_tokens", 9},
                                     {"total_tokens", 21},
                                     {"prompt_tokens_details", {{"cached_tokens", 4}}}}}}
                                  .dump());
  }
  // A null usage leaves the key out altogether, so only the chunk given one carries token counts.
  // The blank line after the data ends each server-sent event.
  const auto chunk = [](json choices, json usage) {
    json c = {{"id", "chatcmpl-streamed"},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", "vendor-model"},
              {"choices", std::move(choices)}};
    if (!usage.is_null()) c["usage"] = std::move(usage);
    return "data: " + c.dump() + "\n\n";
  };
  // The order matters to a reader of the stream: content, finish reason, usage with an empty
  // choices list, then the end marker. The counts (7 prompt, 3 completion, 2 cached) differ from
  // those of the whole answer (12, 9, 4), so mixing up the two paths would change the totals.
  return MockResponse::sse({
      {0ms, chunk({{{"index", 0}, {"delta", {{"content", "Hello there."}}}}}, nullptr)},
      {0ms, chunk({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}, nullptr)},
      {0ms, chunk(json::array(), {{"prompt_tokens", 7},
                                  {"completion_tokens", 3},
                                  {"total_tokens", 10},
                                  {"prompt_tokens_details", {{"cached_tokens", 2}}}})},
      {0ms, "data: [DONE]\n\n"},
  });
}

// The series of the token and decision families on /metrics: name and labels to value.
std::map<std::string, std::string> accounting_series(std::uint16_t port) {
  std::istringstream lines(plovrek::testing::http_request(port, "GET", "/metrics").body);
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(lines, line);) {
    // The opening brace is part of the prefix, which skips the HELP and TYPE lines as well as
    // families whose names merely start the same way.
    if (!line.starts_with("plovrek_tokens_total{") &&
        !line.starts_with("plovrek_decision_match_total{")) {
      continue;
    }
    // The value follows the last space, and label values may contain spaces themselves, so the
    // search runs from the end. A line ending in `token_type="prompt"} 12` gives everything up to
    // the brace as key and "12" as value. Values stay text, so two scrapes must agree to the
    // character.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Holds what both server runs share: the directory with the database, the mock upstream and the
// refusing hub address. They are members so that they outlive every server process started inside
// a test.
class UsageRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plovrek::testing::fresh_test_dir("usage-restart");
    // Both configured models point at this one path. They differ only in name, so the model label
    // in the metrics comes from routing and not from the upstream, which reports "vendor-model"
    // for either.
    upstream_.on_request("/primary", answer);
  }
  void TearDown() override {
    // After a failure the directory stays, with the configuration, the database and both server
    // logs for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Passthrough streams, persistence, a keyword rule to the second model, and a rule with the
  // semantic cache (on the fixture embedding model, which an embedding signal loads).
  fs::path write_config() {
    // The two rules look for different keywords, so each chat text of the test matches at most one
    // of them, and a text with neither word goes to the default model. The database path is fixed
    // here, which is what lets a second server find the first one's records.
    const fs::path path = dir_ / "config.yaml";
    std::ofstream(path)
        << "version: \"v0.1\"\n"
           "defaults:\n"
           "  default_model: primary\n"
           "  stream_passthrough: true\n"
           "persistence:\n"
           "  enabled: true\n"
           "  path: "
        << (dir_ / "usage.db").string()
        << "\n"
           "models:\n"
           "  - name: primary\n"
           "    provider: openai\n"
           "    endpoints:\n"
           "      - url: "
        << upstream_.url("/primary")
        << "\n"
           "  - name: secondary\n"
           "    provider: openai\n"
           "    endpoints:\n"
           "      - url: "
        << upstream_.url("/primary")
        << "\n"
           "signals:\n"
           "  embedding:\n"
           "    - name: greet\n"
           "      model: "
        << (fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/models/tiny-bert").string()
        << "\n"
           "      threshold: 0.99\n"
           "      candidates: [\"hello\"]\n"
           "  keyword:\n"
           "    - name: capital\n"
           "      keywords: [\"capital\"]\n"
           "    - name: routed\n"
           "      keywords: [\"routed\"]\n"
           "rules:\n"
           "  - name: cache_rule\n"
           "    priority: 20\n"
           "    conditions:\n"
           "      - signal: keyword.capital\n"
           "        value: true\n"
           "    action:\n"
           "      strategy: default\n"
           "      primary_model: primary\n"
           "    plugins:\n"
           "      - type: semantic-cache\n"
           "        configuration: {enabled: true}\n"
           "  - name: routed_rule\n"
           "    priority: 10\n"
           "    conditions:\n"
           "      - signal: keyword.routed\n"
           "        value: true\n"
           "    action:\n"
           "      strategy: default\n"
           "      primary_model: secondary\n";
    // The stream above was a temporary, closed at the end of its statement, so the file is
    // complete before a server reads it.
    return path;
  }

  // Both runs get the same configuration and model cache; only the log name differs, so the second
  // run doesn't write over the first one's log.
  ServeProcess server(const fs::path& config, const std::string& log) {
    // Nothing listens at the hub address: no model is fetched from anywhere.
    return ServeProcess(PLOVREK_BINARY, config, dir_ / log,
                        {{"PLOVREK_ONNX_MODELS_DIR", (dir_ / "model-cache").string()},
                         {"HF_ENDPOINT", refusing_.url()}});
  }

  plovrek::testing::EnvGuard env_;  // no PLOVREK_* of the developer's shell reaches the server
  fs::path dir_;
  MockUpstream upstream_;
  plovrek::testing::RefusingPort refusing_;  // the hub address
};

TEST_F(UsageRestart, RestoredTokenAndDecisionSeriesEqualTheLiveOnes) {
  const fs::path config = write_config();
  std::map<std::string, std::string> live;
  {
    // The block makes sure the first process is gone before a second one opens the same database.
    ServeProcess serve = server(config, "first.log");
    ASSERT_TRUE(serve.start()) << serve.log();
    // Uses EXPECT, so one failed request is reported with its text and the others still run.
    const auto chat = [&](const std::string& text, bool stream) {
      const HttpReply reply = plovrek::testing::http_request(
          serve.port(), "POST", "/v1/chat/completions", plovrek::testing::chat_body(text, stream));
      EXPECT_EQ(reply.status, 200u) << text << ": " << reply.body;
    };
    // "hello" contains neither keyword, so both requests go to the default model, once whole and
    // once streamed, and feed the token series of primary through both paths.
    chat("hello", false);
    chat("hello", true);
    chat("routed whole", false);
    chat("routed streamed", true);
    // The second one is answered by the semantic cache.
    chat("what is the capital of france", false);
    // Must repeat the previous text word for word. The cache hit shows in the next line: six
    // requests were sent, but only five reached the upstream.
    chat("what is the capital of france", false);
    EXPECT_EQ(upstream_.requests().size(), 5u);

    // Taken after the last chat and before the stop, so that nothing is counted later that the
    // snapshot lacks. The port is usable only while the process runs.
    live = accounting_series(serve.port());
    EXPECT_EQ(serve.stop(), 0) << serve.log();
  }
  // What the requests above must have made, so that the comparison covers them.
  for (
      const char* series : {
          R"(plovrek_tokens_total{model="primary",user_id="anonymous",token_type="prompt"})",
          R"(plovrek_tokens_total{model="primary",user_id="anonymous",token_type="cached_prompt"})",
          R"(plovrek_decision_match_total{decision_name="routed_rule",user_id="anonymous"})",
          R"(plovrek_decision_match_total{decision_name="cache_rule",user_id="anonymous"})",
      }) {
    // Without this check two empty maps would compare equal and the test would prove nothing.
    EXPECT_TRUE(live.contains(series)) << series;
  }

  ServeProcess again = server(config, "second.log");
  ASSERT_TRUE(again.start()) << again.log();
  // This server has handled no chat, so the values can only come from the database. Comparing
  // whole maps catches a lost series, an extra one and a changed value, such as tokens counted
  // twice on restore.
  EXPECT_EQ(accounting_series(again.port()), live);
  EXPECT_EQ(again.stop(), 0) << again.log();
}

}  // namespace
