// Per-request work of the chat route that does not touch the network: decoding the body, the
// keyword and language signals, the decision over 50 rules, the upstream body, the cost headers
// and the metric updates, one by one and together through the route's handler (with the 50 rules
// and with one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "chat/request.hpp"
#include "config/loader.hpp"
#include "metrics/collectors.hpp"
#include "models/caller/model_caller.hpp"
#include "routing/decision_engine.hpp"
#include "routing/strategies/router.hpp"
#include "server/app.hpp"
#include "server/cost/cost_headers.hpp"
#include "server/cost/pricing.hpp"
#include "server/routes/chat_completions/handler.hpp"
#include "signals/keyword.hpp"
#include "signals/language/language_signal.hpp"
#include "signals/registration.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"
#include "utils/lowercase.hpp"

namespace {

using plovrek::chat::ChatCompletionRequest;

constexpr int kRules = 50;

// Numbered versions of a body, taken in turn, so that nothing is answered from the language
// detector's memory of the last text (a server sees a text of its own in every request).
constexpr int kVersions = 64;

// A chat body of about 4 KB: a system prompt and a long user turn, numbered by `n`.
std::string chat_body(int n = 0) {
  std::string user = fmt::format("Request {}: ", n);
  while (user.size() < 3800) {
    user += "Please review the following paragraph about the history of the city and its river, ";
  }
  user += "and then fix the bug in this function.";
  return fmt::format(R"({{"model":"auto","temperature":0.2,"max_tokens":256,"messages":[)"
                     R"({{"role":"system","content":"You are a helpful assistant."}},)"
                     R"({{"role":"user","content":"{}"}}]}})",
                     user);
}

// Fifty keyword rules; only the last one's keyword is in the body, so every rule is tried.
std::string config_text() {
  std::string text =
      "version: \"v0.1\"\ndefaults:\n  default_model: small\n"
      "models:\n"
      "  - name: small\n    endpoints: [{url: \"http://127.0.0.1:9/v1/chat/completions\"}]\n"
      "  - name: large\n    endpoints: [{url: \"http://127.0.0.1:9/v1/chat/completions\"}]\n"
      "signals:\n  keyword:\n";
  for (int i = 0; i < kRules - 1; ++i) {
    text +=
        fmt::format("    - name: k{}\n      keywords: [\"absent{}\", \"missing{}\"]\n", i, i, i);
  }
  text += "    - name: last\n      keywords: [\"bug\"]\n";
  text += "  language:\n    - name: english\n      language: en\n";
  text += "rules:\n";
  for (int i = 0; i < kRules - 1; ++i) {
    text += fmt::format(
        "  - name: r{}\n    priority: {}\n    conditions: [{{signal: keyword.k{}, value: true}}]\n"
        "    action: {{strategy: default, primary_model: large}}\n",
        i, 1000 - i, i);
  }
  text +=
      "  - name: last\n    priority: 1\n    conditions: [{signal: keyword.last, value: true}]\n"
      "    action: {strategy: default, primary_model: large}\n";
  return text;
}

// One keyword rule and no language signal: the road's own work (decoding, routing, the upstream
// body, the answer) is most of what is left.
std::string one_rule_config_text() {
  return "version: \"v0.1\"\ndefaults:\n  default_model: small\n"
         "models:\n"
         "  - name: small\n    endpoints: [{url: \"http://127.0.0.1:9/v1/chat/completions\"}]\n"
         "  - name: large\n    endpoints: [{url: \"http://127.0.0.1:9/v1/chat/completions\"}]\n"
         "signals:\n  keyword:\n    - name: last\n      keywords: [\"bug\"]\n"
         "rules:\n"
         "  - name: last\n    priority: 1\n    conditions: [{signal: keyword.last, value: true}]\n"
         "    action: {strategy: default, primary_model: large}\n";
}

plovrek::config::schema::Config load(const std::string& text) {
  auto result = plovrek::config::load_config(text, std::nullopt);
  if (!result) {
    fmt::print(stderr, "benchmark configuration: {}\n", result.error().to_string());
    std::abort();
  }
  return *std::move(result);
}

const plovrek::config::schema::Config& config() {
  static const plovrek::config::schema::Config loaded = load(config_text());
  return loaded;
}

const plovrek::config::schema::Config& one_rule_config() {
  static const plovrek::config::schema::Config loaded = load(one_rule_config_text());
  return loaded;
}

void BM_DecodeRequest(benchmark::State& state) {
  const std::string body = chat_body();
  for (auto _ : state) {
    auto request = ChatCompletionRequest::from_text(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRequest);

void BM_KeywordSignals(benchmark::State& state) {
  const std::string text = chat_body();
  std::vector<std::shared_ptr<plovrek::signals::keyword::KeywordSignalEvaluator>> evaluators;
  for (const auto& signal : config().signals.keyword) {
    evaluators.push_back(plovrek::signals::keyword::KeywordSignalEvaluator::from_config(signal));
  }
  // As on the chat route: the text is lower-cased once per request and shared by every signal.
  for (auto _ : state) {
    const std::string lowered = plovrek::utils::to_lower_full(text);
    for (const auto& evaluator : evaluators) {
      auto result = evaluator->evaluate_text(text, lowered);
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["signals"] = static_cast<double>(evaluators.size());
}
BENCHMARK(BM_KeywordSignals);

void BM_LanguageSignal(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int n = 0; n < kVersions; ++n) texts.push_back(chat_body(n));
  plovrek::config::schema::LanguageSignal signal;
  signal.name = "english";
  signal.language = "en";
  auto evaluator = plovrek::signals::language::LanguageSignalEvaluator::from_config(signal);
  std::size_t next = 0;
  for (auto _ : state) {
    auto result = evaluator->evaluate_text(texts[next++ % texts.size()]);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LanguageSignal);

void BM_Decision50Rules(benchmark::State& state) {
  const plovrek::routing::DecisionEngine engine(config().rules);
  plovrek::signals::SignalEvaluationCollection signals;
  for (int i = 0; i < kRules - 1; ++i) {
    (void)signals.insert_result({fmt::format("keyword.k{}", i), 0.0f, false});
  }
  (void)signals.insert_result({"keyword.last", 1.0f, true});
  for (auto _ : state) {
    auto decision = engine.decide_with_defaults(signals, config().defaults, nullptr, nullptr);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_Decision50Rules);

void BM_UpstreamBody(benchmark::State& state) {
  auto request = ChatCompletionRequest::from_text(chat_body());
  if (!request) std::abort();
  request->model = "large";
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto written = request->write_to(out);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UpstreamBody);

void BM_CostHeaders(benchmark::State& state) {
  namespace cost = plovrek::server::cost;
  cost::PricingTable pricing;
  pricing["large"].prompt_per_1m = 2.5;
  pricing["large"].completion_per_1m = 10.0;
  plovrek::usage::TokenUsage usage;
  usage.prompt_tokens = 1200;
  usage.completion_tokens = 256;
  for (auto _ : state) {
    plovrek::server::http::Headers headers;
    const auto request_cost = cost::request_cost("large", usage, 0.0, pricing);
    cost::inject_cost_headers(headers, "large", request_cost, 1200, 256);
    benchmark::DoNotOptimize(headers);
  }
}
BENCHMARK(BM_CostHeaders);

// The metric updates of one buffered request with one keyword signal, in the road's order and
// with its label values, the requests' users taken in turn from `users`. With several threads
// every thread updates the same series, as workers serving the same users and decision do.
void BM_RequestMetricUpdates(benchmark::State& state) {
  namespace collectors = plovrek::metrics::collectors;
  const std::string model = "large";
  const std::string decision = "last";
  std::vector<std::string> users;
  for (std::int64_t i = 0; i < state.range(0); ++i) users.push_back(fmt::format("user-{}", i));
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& user = users[next];
    next = next + 1 == users.size() ? 0 : next + 1;
    collectors::increment_active_connections();
    collectors::increment_signal_extraction("keyword", "last", user);
    collectors::observe_signal_duration("keyword", user, 0.00002);
    collectors::increment_signal_match("keyword", "last", user);
    collectors::observe_routing_duration(decision, user, 0.00004);
    collectors::increment_routing_decisions_total("success", decision, user);
    collectors::increment_decision_evaluation(user);
    collectors::increment_decision_match(decision, user);
    collectors::observe_request_cost(model, user, "USD", 0.0, 0.0042);
    collectors::increment_tokens_total(model, user, 1012, 160, 0, 0);
    collectors::observe_model_request_duration(model, user, 0.0009);
    collectors::observe_cost_savings(decision, user, "USD", 0.0);
    collectors::increment_requests_total("POST", std::to_string(200), "/v1/chat/completions", user);
    collectors::decrement_active_connections();
  }
}
BENCHMARK(BM_RequestMetricUpdates)->ArgName("users")->Arg(1)->Arg(1000)->Threads(1)->Threads(4);

// The process's log filter is installed once: warnings everywhere, and info for one target of
// the log case below.
constexpr std::string_view kLogOn = "plovrek::bench::log_on";
constexpr std::string_view kLogOff = "plovrek::bench::log_off";
void init_bench_logging() {
  plovrek::utils::log::init_logging("warn,plovrek::bench::log_on=info", false);
}

// Standard error goes to /dev/null while it lives; held log lines are written there first.
class StderrToDevNull {
 public:
  StderrToDevNull() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~StderrToDevNull() {
    plovrek::utils::log::flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToDevNull(const StderrToDevNull&) = delete;
  StderrToDevNull& operator=(const StderrToDevNull&) = delete;

 private:
  int saved_;
};

// One info line of the route's per-request shape. 0: the level is off for the target; 1: on,
// written to /dev/null; 2: off, and the call site asks `enabled` before building its fields.
void BM_LogInfoLine(benchmark::State& state) {
  init_bench_logging();
  const auto mode = state.range(0);
  const plovrek::utils::log::Logger log{mode == 1 ? kLogOn : kLogOff};
  const std::string request_id = "chatcmpl-1f0c2a9e5b7d4c3a8e6f";
  StderrToDevNull quiet;
  for (auto _ : state) {
    if (mode == 2 && !log.enabled(plovrek::utils::log::Level::Info)) continue;
    log.info("Per-request cost calculated", {{"request_id", request_id},
                                             {"model", "small"},
                                             {"prompt_tokens", std::to_string(812)},
                                             {"completion_tokens", std::to_string(64)},
                                             {"total_cost", fmt::format("{}", 0.000412)}});
  }
}
BENCHMARK(BM_LogInfoLine)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

// Answers every call at once with the same chat completion of about 1 KB.
class FixedAnswerCaller : public plovrek::models::ModelCaller {
 public:
  using UpstreamCallError = plovrek::models::UpstreamCallError;

  // `as_value`: the answer is handed up parsed, as a value, so that the road writes it from the
  // value instead of splicing into its bytes (the road before answers were scanned).
  explicit FixedAnswerCaller(bool as_value = false) : as_value_(as_value) {
    std::string content;
    while (content.size() < 700) {
      content += "The river shaped the city: its bridges, its markets and its old quarter. ";
    }
    answer_ = fmt::format(
        R"({{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
        R"("model":"large","choices":[{{"index":0,"message":{{"role":"assistant",)"
        R"("content":"{}"}},"finish_reason":"stop"}}],)"
        R"("usage":{{"prompt_tokens":1012,"completion_tokens":160,"total_tokens":1172}}}})",
        content);
  }

  // Reads the answer on every call, as the HTTP caller reads what it receives.
  boost::asio::awaitable<std::expected<plovrek::chat::ModelAnswer, UpstreamCallError>> call_model(
      std::string, plovrek::models::UpstreamBody) override {
    if (as_value_) {
      co_return plovrek::chat::ModelAnswer::from_value(*plovrek::utils::json::parse(answer_),
                                                       answer_.size());
    }
    co_return plovrek::chat::ModelAnswer::from_text(answer_);
  }

  boost::asio::awaitable<std::expected<plovrek::models::sse::SseEventStream, UpstreamCallError>>
  call_model_stream(std::string, plovrek::models::UpstreamBody) override {
    co_return std::unexpected(UpstreamCallError::streaming_unsupported("not streamed here"));
  }

 private:
  bool as_value_;
  std::string answer_;
};

// The state start-up builds from the configuration above, with the stub as the model caller and
// an in-memory usage store.
plovrek::server::AppState buffered_road_state(const plovrek::config::schema::Config& loaded,
                                              bool answer_as_value) {
  namespace server = plovrek::server;
  auto tables = server::app::build_model_tables(loaded);
  auto evaluators = std::make_shared<plovrek::signals::EvaluatorRegistry>();
  plovrek::signals::register_keyword_evaluators(*evaluators, loaded.signals.keyword);
  plovrek::signals::register_language_evaluators(*evaluators, loaded.signals.language);

  server::AppState state;
  state.decision_engine = std::make_shared<const plovrek::routing::DecisionEngine>(loaded.rules);
  state.evaluator_registry = std::move(evaluators);
  state.strategy_router = std::make_shared<const plovrek::routing::strategies::StrategyRouter>(
      plovrek::routing::strategies::StrategyRouter::from_defaults(loaded.defaults));
  state.model_caller = std::make_shared<FixedAnswerCaller>(answer_as_value);
  state.defaults = loaded.defaults;
  state.model_names = std::make_shared<const server::ModelNameSet>(std::move(tables.names));
  state.tpot_cache = std::make_shared<plovrek::cache::TpotCache>();
  state.reasoning_families =
      std::make_shared<const server::ReasoningFamilyTable>(std::move(tables.reasoning_families));
  state.model_pricing =
      std::make_shared<const server::ModelPricingTable>(std::move(tables.pricing));
  state.context_windows =
      std::make_shared<const server::ContextWindowTable>(std::move(tables.context_windows));
  state.usage_store = plovrek::usage::UsageStore::with_policy(
      plovrek::config::schema::QuotaPeriod::Monthly,
      plovrek::config::schema::AnonymousQuotaPolicy::Exempt);
  return state;
}

// One request through the chat route's handler on a single-threaded io_context, run until the
// handler and the work it leaves behind (the time-per-token update) are done.
unsigned post_chat(boost::asio::io_context& io, const plovrek::server::AppState& state,
                   const std::string& body,
                   const std::shared_ptr<plovrek::server::TaskTracker>& tracker) {
  namespace http = plovrek::server::http;
  http::Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.headers.push_back({"content-type", "application/json"});
  request.body = body;
  http::RequestContext context;
  context.background_tasks = tracker;
  unsigned status = 0;
  boost::asio::co_spawn(io,
                        plovrek::server::routes::chat_completions::handle_chat_completions(
                            state, std::move(request), std::move(context)),
                        [&status](std::exception_ptr error, http::Response response) {
                          if (!error) status = response.status;
                        });
  io.run();
  io.restart();
  return status;
}

void run_buffered_road(benchmark::State& state, const plovrek::config::schema::Config& loaded,
                       bool answer_as_value = false) {
  // Warnings still reach standard error; the route's per-request info lines do not.
  init_bench_logging();
  const auto app = buffered_road_state(loaded, answer_as_value);
  std::vector<std::string> bodies;
  for (int n = 0; n < kVersions; ++n) bodies.push_back(chat_body(n));
  auto tracker = plovrek::server::TaskTracker::create();
  boost::asio::io_context io(1);
  if (const unsigned status = post_chat(io, app, bodies.front(), tracker); status != 200) {
    fmt::print(stderr, "buffered road answered {} instead of 200\n", status);
    std::abort();
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(post_chat(io, app, bodies[next++ % bodies.size()], tracker));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies.front().size()));
}

void BM_BufferedRoad(benchmark::State& state) { run_buffered_road(state, config()); }
BENCHMARK(BM_BufferedRoad);

void BM_BufferedRoadOneRule(benchmark::State& state) {
  run_buffered_road(state, one_rule_config());
}
BENCHMARK(BM_BufferedRoadOneRule);

// The same with the answer handed up as a value and written from it.
void BM_BufferedRoadOneRuleAnswerAsValue(benchmark::State& state) {
  run_buffered_road(state, one_rule_config(), true);
}
BENCHMARK(BM_BufferedRoadOneRuleAnswerAsValue);

}  // namespace

BENCHMARK_MAIN();
