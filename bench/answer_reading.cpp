// The buffered answer's reading and writing on the road, three ways, over the benchmark upstream's
// fixed answer (bench/proxy/nginx.conf.in) and a 1 KB and an 8 KB answer: the value path (parse
// into a value, the caller's checks, the usage, the filled members written in key order), the
// scan (the same facts found in the text, the members spliced into its bytes) and, when it is
// found at configuration, simdjson's on-demand API finding the same facts (its reading alone;
// the splice is the scan's).
#include <benchmark/benchmark.h>

#include <string>

#include "chat/answer_scan.hpp"
#include "models/client/upstream_answer.hpp"
#include "server/cost/answer_usage.hpp"
#include "server/routes/chat_completions/filled_members.hpp"
#include "utils/json/parse.hpp"

#ifdef PLOVREK_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

namespace routes = plovrek::server::routes::chat_completions;

const routes::FillFacts kFacts{"answering-model", "req-0123456789abcdef", 1700000000,
                               plovrek::chat::Usage{12, 8, 20}};

// The answer of the proxy benchmark's upstream, as it sends it.
const std::string kProxyAnswer =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
    R"("model":"bench-model","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Hello from the benchmark upstream."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20}})";

// A completion whose content has about `content_bytes` bytes, with a provider and cached counts.
std::string answer_of(std::size_t content_bytes) {
  std::string content;
  while (content.size() < content_bytes) {
    content += "The river shaped the city: its bridges, its \\\"markets\\\" and its old quarter. ";
  }
  return R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
         R"("model":"large","provider":"Groq","choices":[{"index":0,"message":{"role":"assistant",)"
         R"("content":")" +
         content +
         R"("},"logprobs":null,"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":1012,"completion_tokens":160,"total_tokens":1172,)"
         R"("prompt_tokens_details":{"cached_tokens":512}},"system_fingerprint":"fp_1"})";
}

const std::string& answer(std::int64_t which) {
  static const std::string kKilobyte = answer_of(700);
  static const std::string kEightKilobytes = answer_of(8000);
  return which == 0 ? kProxyAnswer : which == 1 ? kKilobyte : kEightKilobytes;
}

void BM_AnswerValuePath(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> repeated;
    auto value = plovrek::utils::json::parse_document(text, &repeated);
    benchmark::DoNotOptimize(plovrek::models::client::is_error_answer_value(*value));
    benchmark::DoNotOptimize(plovrek::models::client::serving_provider_of(*value, false));
    benchmark::DoNotOptimize(plovrek::server::cost::extract_token_usage(*value, 10));
    std::string out;
    routes::write_filled(*value, routes::filled_members(*value, true, kFacts), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnswerValuePath)->ArgName("answer")->Arg(0)->Arg(1)->Arg(2);

void BM_AnswerScanAndSplice(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  for (auto _ : state) {
    auto scan = plovrek::chat::scan_answer(text);
    benchmark::DoNotOptimize(scan->is_error_answer());
    if (scan->provider) {
      benchmark::DoNotOptimize(plovrek::chat::decoded_string(text, *scan->provider));
    }
    benchmark::DoNotOptimize(plovrek::server::cost::extract_token_usage(*scan, 10));
    std::string out;
    routes::splice_filled(text, *scan, kFacts, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnswerScanAndSplice)->ArgName("answer")->Arg(0)->Arg(1)->Arg(2);

void BM_AnswerScanOnly(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(plovrek::chat::scan_answer(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnswerScanOnly)->ArgName("answer")->Arg(0)->Arg(1)->Arg(2);

#ifdef PLOVREK_BENCH_SIMDJSON
// The facts the scan finds, read with simdjson's on-demand API: the root's members with their
// raw texts, the usage counts, the first choice's content. The text is copied into a padded
// buffer first, as simdjson needs. On-demand reading checks only what it visits, so unlike the
// scan it would still need a full pass to refuse what the value parser refuses.
void BM_AnswerSimdjsonOnDemand(benchmark::State& state) {
  const std::string& text = answer(state.range(0));
  simdjson::ondemand::parser parser;
  std::size_t found = 0;
  for (auto _ : state) {
    simdjson::padded_string padded(text);
    auto document = parser.iterate(padded);
    simdjson::ondemand::object root;
    if (document.get_object().get(root)) std::abort();
    for (auto field : root) {
      std::string_view key;
      if (field.unescaped_key().get(key)) std::abort();
      auto value = field.value();
      if (key == "usage") {
        simdjson::ondemand::object usage;
        if (value.get_object().get(usage)) std::abort();
        for (auto count : usage) {
          std::string_view name;
          if (count.unescaped_key().get(name)) std::abort();
          auto member = count.value();
          if (name == "prompt_tokens_details") {
            std::uint64_t cached = 0;
            if (member["cached_tokens"].get_uint64().get(cached)) std::abort();
            found += cached;
          } else {
            std::uint64_t number = 0;
            if (member.get_uint64().get(number)) std::abort();
            found += number;
          }
        }
      } else if (key == "choices") {
        simdjson::ondemand::array choices;
        if (value.get_array().get(choices)) std::abort();
        for (auto choice : choices) {
          std::string_view content;
          if (choice["message"]["content"].get_string().get(content)) std::abort();
          found += content.size();
          break;
        }
      } else {
        // The scalars whose texts a splice would replace.
        std::string_view raw;
        if (value.raw_json_token().get(raw)) std::abort();
        found += raw.size();
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnswerSimdjsonOnDemand)->ArgName("answer")->Arg(0)->Arg(1)->Arg(2);
#endif

}  // namespace

BENCHMARK_MAIN();
