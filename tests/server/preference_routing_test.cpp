/*
 * Runs chat requests through the real chat handler against loopback upstreams, with a mock judge
 * model choosing the route. Proxy writes a configuration to a temporary directory, loads the app
 * state from it and drives the handler on its own io_context. Each routed upstream answers with
 * its own model name, so the reply text shows where a request went. The tests queue the judge's
 * answer or refusal before calling chat, then compare the request bodies the judge received, the
 * logs and the change in the metrics.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "metrics/collectors.hpp"
#include "metrics/registry.hpp"
#include "server/app.hpp"
#include "server/routes/chat_completions/handler.hpp"
#include "server/routes/metrics/handler.hpp"
#include "signals/preference_classifier/prompts.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/preference_upstream.hpp"
#include "tests/support/run_until_ready.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using plovrek::testing::MockResponse;
using plovrek::testing::MockUpstream;
using plovrek::testing::PreferenceAnswer;
using plovrek::testing::PreferenceUpstream;

// These descriptions go into the YAML as unquoted scalars and are expected word for word in the
// judge's prompt. A text holding a colon followed by a space, or a space followed by a hash sign,
// would change how the YAML parses.
constexpr auto kGenerationDescription =
    "Generating new code snippets, writing functions, creating classes";
constexpr auto kReviewDescription = "Reviewing existing code for bugs, style and security";

// A label set with no value yet reads as 0.0, so a test can take its starting value before the
// first increment. The collectors outlive a single Proxy, which is why the tests compare
// differences and not absolute counts.
double counter(const metrics::MetricOutcome<metrics::CounterVec>& metric,
               std::initializer_list<std::string_view> labels) {
  const std::vector<std::string_view> values(labels);
  return metric->get(values).value_or(0.0);
}

// Builds a minimal chat completion whose message content is the model's own name; routed_model
// reads that name back to tell which upstream answered.
std::string answer_from(const std::string& model) {
  return json{{"id", "x"},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", model}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}}
      .dump();
}

// A server state over the loopback upstream: three routed models, a general default model and
// the priced preference model "judge" on its own path.
struct Proxy {
  // Member order matters here. The judge is built from upstream, so upstream must come first, and
  // state is declared after io so that it is destroyed before the io_context whose executor it was
  // given.
  MockUpstream upstream;
  PreferenceUpstream judge{upstream, "/judge"};
  std::filesystem::path dir;
  asio::io_context io;
  std::optional<AppState> state;

  // The extra text lands inside the defaults mapping, so it must be indented by two spaces and end
  // with a newline. A failed load leaves state empty, and the tests check for that before they use
  // it.
  explicit Proxy(const std::string& extra_defaults) {
    // The process id keeps parallel test processes apart, and the object's address separates
    // fixtures alive at the same time in one process.
    dir = std::filesystem::temp_directory_path() /
          ("plovrek-pref-" + std::to_string(::getpid()) + "-" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    for (const std::string model : {"gen", "review", "docs", "general"}) {
      upstream.on("/" + model, MockResponse::json(answer_from(model)));
    }
    std::string yaml =
        "version: \"v0.1\"\ndefaults:\n  default_model: general\n"
        "  preference_model: judge\n" +
        extra_defaults + "models:\n";
    for (const std::string model : {"gen", "review", "docs", "general"}) {
      yaml += "  - name: " + model + "\n    endpoints:\n      - url: " + upstream.url("/" + model) +
              "\n";
    }
    // Only the judge has a price, so a cost reported for a request comes from the classification
    // call alone.
    yaml += "  - name: judge\n    endpoints:\n      - url: " + judge.url() +
            "\n    pricing:\n      prompt_per_1m: 1000\n      completion_per_1m: 2000\n";
    // The docs signal has no description on purpose; the prompt test expects it to appear with an
    // empty one.
    yaml += std::string("signals:\n  preference:\n") +
            "    - name: code_generation\n      description: " + kGenerationDescription + "\n" +
            "    - name: code_review\n      description: " + kReviewDescription + "\n" +
            "    - name: docs\n";
    yaml += "rules:\n";
    // Each signal gets one rule, all at the same priority, so the judge's answer decides the model
    // and not the rule order. The general model is in no rule and is reached only as the default.
    const std::array<std::pair<const char*, const char*>, 3> rules{
        {{"code_generation", "gen"}, {"code_review", "review"}, {"docs", "docs"}}};
    for (const auto& [signal, model] : rules) {
      yaml += std::string("  - name: ") + signal + "\n    priority: 10\n    conditions:\n" +
              "      - signal: preference." + signal + "\n        value: true\n" +
              "    action:\n      strategy: default\n      primary_model: " + model + "\n";
    }
    const auto path = dir / "config.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load_app reads it.
    std::ofstream(path) << yaml;
    metrics::init_metrics();
    auto built = app::load_app(path.string(), false,
                               [this](const config::schema::Config&)
                                   -> std::expected<asio::any_io_executor, error::ErrorChain> {
                                 return io.get_executor();
                               });
    // ASSERT macros return from the enclosing function and cannot be used in a constructor, so the
    // error is recorded here and the test stops at its own check of state.
    if (!built) ADD_FAILURE() << built.error().to_string();
    if (built) state = std::move(built->state);
  }
  ~Proxy() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Sends one user message with the model "auto" and returns the finished response. The state must
  // be set. The handler runs on io, which also serves the state's executor, so run_until_ready has
  // to drive io until the future is ready; waiting on the future alone would block.
  http::Response chat(const std::string& content) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.body = json{{"model", "auto"},
                        {"messages", json::array({{{"role", "user"}, {"content", content}}})}}
                       .dump();
    auto future = asio::co_spawn(io,
                                 routes::chat_completions::handle_chat_completions(
                                     *state, std::move(request), http::RequestContext{}),
                                 asio::use_future);
    return plovrek::testing::run_until_ready(io, std::move(future));
  }

  // Expects a body held as text that parses as a chat completion; std::get throws if the response
  // holds another kind of body.
  std::string routed_model(const http::Response& response) {
    return json::parse(std::get<std::string>(response.body))["choices"][0]["message"]["content"];
  }
};

// Needs no Proxy, as the handler takes no state. run returns once the coroutine is done, so the
// get that follows does not block.
std::string metrics_text() {
  asio::io_context io;
  auto future = asio::co_spawn(io, routes::metrics::handle_metrics(), asio::use_future);
  io.run();
  return std::get<std::string>(future.get().body);
}

TEST(PreferenceRouting, RoutesByTheJudgesAnswerAndPricesItsCall) {
  plovrek::testing::EnvGuard env;
  Proxy proxy("");
  ASSERT_TRUE(proxy.state);
  // The pair is the token usage the judge reports, 100 prompt and 10 completion tokens, from which
  // the cost below follows.
  proxy.judge.push(PreferenceAnswer::content(R"({"route":"code_review"})", std::pair{100u, 10u}));
  const double before =
      counter(metrics::collectors::CLASSIFICATION_TOTAL(), {"code_review", "", "anonymous"});
  auto response = proxy.chat("please look over my patch");
  ASSERT_EQ(response.status, 200u) << std::get<std::string>(response.body);
  EXPECT_EQ(proxy.routed_model(response), "review");
  // 100 prompt tokens at 1000 per million cost 0.1 and 10 completion tokens at 2000 per million
  // cost 0.02, which makes 0.12.
  EXPECT_EQ(response.header("x-plovrek-cost"), "0.120000");

  const auto bodies = proxy.judge.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string routes = std::string(R"([{"name":"code_generation","description":")") +
                             kGenerationDescription +
                             R"("},{"name":"code_review","description":")" + kReviewDescription +
                             R"("},{"name":"docs","description":""}])";
  // The expected prompt is built from the production template, so a change of its wording does not
  // break the test. The numbers 8, 13 and 14 are the lengths of the placeholders with their braces
  // and must follow any renaming. The name list ends with "other", which is not a configured
  // signal.
  std::string prompt(signals::preference_classifier::kPlainUserPromptTemplate);
  prompt.replace(prompt.find("{routes}"), 8, routes);
  prompt.replace(prompt.find("{route_names}"), 13, "code_generation, code_review, docs, other");
  prompt.replace(prompt.find("{conversation}"), 14, "user: please look over my patch");
  const std::string expected =
      R"({"max_tokens":1000,"messages":[{"content":)" +
      json(std::string(signals::preference_classifier::kPlainSystemPrompt)).dump() +
      R"(,"role":"system"},{"content":)" + json(prompt).dump() +
      R"(,"role":"user"}],"model":"judge","temperature":0.0})";
  // Comparing the whole text also fixes the key order, the spacing and the temperature being
  // written as 0.0, which a comparison of parsed values would not.
  EXPECT_EQ(bodies[0], expected);

  // One request made one judge call, yet the count rises by three, in step with the three
  // preference signals configured.
  EXPECT_EQ(counter(metrics::collectors::CLASSIFICATION_TOTAL(), {"code_review", "", "anonymous"}),
            before + 3);
  // The pattern ends with the space after the label set, so it matches the full set of labels
  // without depending on the value.
  EXPECT_NE(
      metrics_text().find(
          R"(plovrek_classification_total{category="code_review",runner_up="",user_id="anonymous"} )"),
      std::string::npos);
}

TEST(PreferenceRouting, OffListAnswerInProseRoutesToTheNearestRoute) {
  plovrek::testing::EnvGuard env;
  plovrek::testing::LogCapture logs;
  Proxy proxy("");
  ASSERT_TRUE(proxy.state);
  // The answer is hard to read in three ways: prose surrounds the object, its quotes are single,
  // which is not valid JSON, and the name differs from code_generation in case and separator.
  proxy.judge.push(PreferenceAnswer::content(
      "I think this fits best. {'route': 'Code-Generation'} Hope that helps."));
  auto response = proxy.chat("write me a parser");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(proxy.routed_model(response), "gen");
  EXPECT_TRUE(logs.contains(
      "preference classifier returned an off-list route; matched to nearest configured route"));
}

TEST(PreferenceRouting, BudgetOverrunFallsBackToTheDefaultModel) {
  plovrek::testing::EnvGuard env;
  plovrek::testing::LogCapture logs;
  Proxy proxy("  preference_classification_budget_ms: 1000\n");
  ASSERT_TRUE(proxy.state);
  // The answer would arrive after 2000 ms, twice the budget of 1000 ms, so the docs route it names
  // must not be used.
  proxy.judge.push(
      PreferenceAnswer::content(R"({"route":"docs"})").after(std::chrono::milliseconds(2000)));
  const double before =
      counter(metrics::collectors::SIGNAL_ERRORS_TOTAL(), {"preference", "timeout", "anonymous"});
  auto response = proxy.chat("hello");
  ASSERT_EQ(response.status, 200u);
  // With the preference signals failed the request still succeeds and goes to the default model.
  EXPECT_EQ(proxy.routed_model(response), "general");
  EXPECT_TRUE(logs.contains("preference classification exhausted its aggregate budget"));
  bool found = false;
  for (const auto& event : logs.events()) {
    if (event.message != "Signal evaluation errors (routing continues without failed signals)") {
      continue;
    }
    for (const auto& [key, value] : event.fields) {
      // Looks at the values of all fields, whatever their keys, because the error text may be part
      // of a longer value.
      found |= value.find(
                   "preference classification failed: preference classification exceeded "
                   "its 1000ms budget after 1 attempt(s)") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(
      counter(metrics::collectors::SIGNAL_ERRORS_TOTAL(), {"preference", "timeout", "anonymous"}),
      before + 3);
}

TEST(PreferenceRouting, RefusedResponseFormatIsDroppedAndRemembered) {
  plovrek::testing::EnvGuard env;
  Proxy proxy(
      "  preference_structured_outputs: true\n  preference_confidence: true\n"
      "  prefer_max_completion_tokens: true\n");
  ASSERT_TRUE(proxy.state);
  // A request that carries this parameter gets the 400, so the answer queued next is left for the
  // retry without it.
  proxy.judge.refuse_when(
      "response_format",
      PreferenceAnswer::error(
          400,
          R"({"error":{"message":"Invalid parameter: 'response_format' of type 'json_schema' is not supported with this model.","param":"response_format","type":"invalid_request_error","code":null}})"));
  proxy.judge.push(PreferenceAnswer::content(
      R"({"route":"code_review","score":0.9,"second_route":"code_generation","second_score":0.4})"));
  using metrics::collectors::CLASSIFICATION_CONFIDENCE;
  const std::array<std::string_view, 3> confidence_labels{"code_review", "preference", "anonymous"};
  const auto confidence_before = CLASSIFICATION_CONFIDENCE()->get(confidence_labels);
  // There may be no observation under these labels yet; the sum then starts from zero.
  const double sum_before = confidence_before ? confidence_before->sum : 0.0;
  const double dropped_before = counter(metrics::collectors::CLASSIFICATION_DEGRADATIONS_TOTAL(),
                                        {"response_format_dropped"});
  const double routed_before = counter(metrics::collectors::CLASSIFICATION_TOTAL(),
                                       {"code_review", "code_generation", "anonymous"});

  auto response = proxy.chat("is this loop correct?");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(proxy.routed_model(response), "review");
  auto bodies = proxy.judge.bodies();
  // Two bodies for one chat call: the refused attempt and the retry. The first must carry every
  // option the configuration turned on, and the second must differ by lacking response_format.
  ASSERT_EQ(bodies.size(), 2u);
  const auto first = json::parse(bodies[0]);
  EXPECT_EQ(first["messages"][0]["content"],
            std::string(signals::preference_classifier::kScoredSystemPrompt));
  EXPECT_NE(bodies[0].find(R"("max_completion_tokens":1000)"), std::string::npos);
  EXPECT_EQ(first["response_format"]["json_schema"]["name"], "route_selection");
  EXPECT_NE(bodies[0].find(R"("strict":true)"), std::string::npos);
  EXPECT_EQ(bodies[1].find("response_format"), std::string::npos);

  EXPECT_EQ(counter(metrics::collectors::CLASSIFICATION_DEGRADATIONS_TOTAL(),
                    {"response_format_dropped"}),
            dropped_before + 1);
  const std::array<std::string_view, 1> kind{"response_format_dropped"};
  // Besides the counter, which rises once per drop, this gauge must stand at 1 after the drop.
  EXPECT_EQ(metrics::collectors::CLASSIFICATION_DEGRADED_MODE()->get(kind), 1.0);
  EXPECT_EQ(counter(metrics::collectors::CLASSIFICATION_TOTAL(),
                    {"code_review", "code_generation", "anonymous"}),
            routed_before + 3);
  const auto confidence_after = CLASSIFICATION_CONFIDENCE()->get(confidence_labels);
  ASSERT_TRUE(confidence_after);
  // The recorded confidence is the margin between the two scores, 0.9 - 0.4 = 0.5, added three
  // times, so the sum grows by 1.5. A tolerance is needed because the sums are floating point.
  EXPECT_NEAR(confidence_after->sum - sum_before, 3 * 0.5, 1e-5);

  // The next request leaves the refused parameter out from its first attempt.
  auto next = proxy.chat("and this one?");
  ASSERT_EQ(next.status, 200u);
  bodies = proxy.judge.bodies();
  // One more body and not two shows that the refusal was remembered and did not have to be met
  // again.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2].find("response_format"), std::string::npos);
}

TEST(PreferenceRouting, RefusedTemperatureIsDropped) {
  plovrek::testing::EnvGuard env;
  Proxy proxy("");
  ASSERT_TRUE(proxy.state);
  // The quotes make the refusal match the JSON key and not the bare word.
  proxy.judge.refuse_when(
      "\"temperature\"",
      PreferenceAnswer::error(
          400,
          R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.0 with this model. Only the default (1) value is supported.","type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})"));
  proxy.judge.push(PreferenceAnswer::content(R"({"route":"docs"})"));
  auto response = proxy.chat("where is the manual?");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(proxy.routed_model(response), "docs");
  const auto bodies = proxy.judge.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("\"temperature\":0.0"), std::string::npos);
  // This search is for the bare word, so it also relies on the prompts never mentioning
  // temperature.
  EXPECT_EQ(bodies[1].find("temperature"), std::string::npos);
}

}  // namespace
}  // namespace plovrek::server
