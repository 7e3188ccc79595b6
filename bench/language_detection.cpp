// CLD2 on the texts the language signal reads: the detector as a request calls it, the library
// call it makes, and the variants of that call (API, flags, the UTF-8 check), each per call and
// per byte. Every text comes in 64 versions that differ in a number, as bench/proxy/request.lua's
// prompts do, so no call is answered by the detector's memory of the text before it.
#include <benchmark/benchmark.h>
#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
#include <fmt/format.h>

// SpanInterchangeValid, the UTF-8 check of the *CheckUTF8 calls.
#include <cld2/internal/compact_lang_det_impl.h>

#include <array>
#include <string>
#include <vector>

#include "signals/language/cld2_detector.hpp"

// The server's allocator settings (src/main.cpp): CLD2 allocates buffers of 40-64 KiB a call,
// which the thread cache holds only with its larger limit.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,tcache_max:65536";
}

namespace {

using plovrek::signals::language::Cld2Detector;

constexpr int kVersions = 64;

// What the signal reads of request.lua's body: the system prompt, a blank line, the prompt.
std::string short_text(int n) {
  return fmt::format(
      "You are terse.\n\nPlease explain request {}-{}-{} of the benchmark in two sentences.", 1, n,
      n * 7919 % 1000000000);
}

// An 8 KB conversation: a system prompt and five user/assistant turns of about 700 bytes each,
// written as people write, since CLD2's cost depends on how varied the text is.
constexpr std::string_view kSystemPrompt =
    "You are the support assistant of a small company that runs a routing proxy in front of "
    "several language models. Answer questions from the operations team about configuration, "
    "metrics, failures and costs. Be precise and brief: name the configuration keys you rely "
    "on, quote the exact metric names when you mention a metric, and say plainly when you do "
    "not know something instead of guessing. When a question is about an outage, ask for the "
    "time window, the request identifiers and the relevant log lines before you suggest a "
    "cause. Never invent numbers. Prefer small, reversible changes, explain what each change "
    "does, and remind the reader to reload the configuration and to watch the error rate for "
    "a few minutes afterwards.";

constexpr std::array<std::string_view, 10> kTurns = {
    "Yesterday afternoon our dashboard showed a sudden jump in latency for the coding rule, "
    "from about two seconds to almost nine. Nothing was deployed on our side, and the other "
    "rules looked normal the whole time. The upstream provider's status page was green. I "
    "have the request identifiers of a dozen slow calls and the proxy's log for the hour in "
    "question. Where should I start looking, and which metrics would tell me whether the time "
    "was spent in the proxy itself or waiting for the model to answer? I would also like to "
    "know whether the retry policy could have made things worse by sending the same request "
    "twice. I can share the graphs from the dashboard as well if they help you see the "
    "pattern.",
    "Start with the split between time to first byte and total duration for those requests: "
    "the proxy records both, and if the first byte arrived late while the proxy's own "
    "overhead stayed small, the delay was upstream. Look at the histogram of upstream request "
    "durations broken down by model and compare the slow hour with the day before. Retries "
    "can indeed add to the total: each attempt waits for its own timeout, so a model that "
    "stalls rather than fails quickly will cost you the full timeout before the fallback "
    "starts. Check the retry counter for that hour, and read the log lines with your request "
    "identifiers to see how many attempts each one made. If the slow requests cluster around "
    "particular minutes, the provider may have been shedding load quietly.",
    "The retry counter was flat, but the histogram shows the large model's answers taking "
    "much longer while the small model stayed fast. Our rule sends anything that mentions a "
    "stack trace or a compiler error to the large model. Would it be reasonable to lower the "
    "timeout for that model and fall back to the small one when it is slow? I am worried that "
    "the small model will give worse answers for difficult debugging questions, and our "
    "developers will complain. Is there a way to try this on a fraction of the traffic first, "
    "before we change it for everyone, and to compare the results between the two groups "
    "afterwards? A rough comparison of the two groups over a week is usually enough to see a "
    "real difference.",
    "Yes, a shorter timeout with a fallback is a common compromise, but measure before you "
    "decide. You can add a second rule with a higher priority that matches only a share of "
    "the requests, for example by a header your client sets for a test group, and give that "
    "rule the shorter timeout and the fallback model. Keep the original rule unchanged for "
    "everyone else. After a few days, compare the error rates, the durations and, if you "
    "collect them, the ratings your developers give to answers. Remember that a fallback "
    "answer is billed at the small model's price, so the cost report will also show how often "
    "the fallback was used during the trial. Keep the trial short enough that the developers "
    "in the test group do not lose patience with it.",
    "That sounds good. One more question about costs: the monthly report shows the large "
    "model accounting for almost eighty percent of our spending, although it serves less than "
    "a third of the requests. Our finance team wants a hard limit per user so that a single "
    "runaway script cannot spend the whole budget in one night, which happened once last "
    "spring. Does the proxy support a quota like that, and what happens to a request that "
    "arrives after the user's limit has been reached? We would prefer a clear error message "
    "over silently routing the request to a cheaper model, because people should know why "
    "their tool stopped working. The incident last spring cost us more than the rest of the "
    "quarter together, so this matters a great deal.",
    "It does: a quota can limit the number of requests or the tokens a user spends in a "
    "window, and a request over the limit is refused with an error that says which limit was "
    "reached and when it resets, rather than being routed elsewhere. The usage store keeps "
    "the counts, so a restart does not reset them. Set the window to a day if your concern is "
    "a runaway script over one night, and pick the limit from the usage report of a normal "
    "busy day with some margin. Your finance team can read the same report to see who comes "
    "close to the limit, and you can raise the limit for a single user when a project really "
    "needs more for a while. A window of a day also keeps the numbers easy to explain to the "
    "people who hit the limit.",
    "Thanks. While we are at it, the security team asked whether prompts are written to disk "
    "anywhere. Some of our users paste customer data into their questions, and we must be "
    "able to tell the auditors exactly where that text may end up. I know the proxy keeps a "
    "response cache and usage records, and it has a dashboard with recent log lines. Which of "
    "those contain the text of a request, and for how long? If any of them do, can that be "
    "switched off without losing the metrics and the cost reports, which we need for billing "
    "the departments every month? A short list that I can forward to the auditors would be "
    "ideal. They also want to know who can read those places and whether anything leaves the "
    "machine at all.",
    "Here is the list. The usage records hold the user, the model, the token counts, the cost "
    "and the time, but no prompt text. The response cache holds answers keyed by a hash of "
    "the request; it lives in memory, expires by its time to live and disappears with the "
    "process, and you can turn it off in the configuration. Log lines at the default level "
    "carry identifiers, models and durations rather than message text; the debug level is the "
    "one to avoid in production. The dashboard only shows what the logs show. Metrics and "
    "cost reports do not depend on the cache, so disabling it changes neither, although "
    "repeated questions will cost you a little more. Nothing is sent anywhere else unless you "
    "configure an exporter for the logs or the metrics yourself.",
    "Understood, we will keep the cache but shorten its lifetime to ten minutes. The last "
    "thing: next month we are adding a second provider for the small model in another region, "
    "mostly for redundancy. I would like requests to go to the nearer endpoint normally and "
    "to the other one only when the first fails or is too slow, without the developers having "
    "to change anything in their tools. How should the endpoints be declared, and will the "
    "health checks take an endpoint out of rotation automatically when it keeps failing? "
    "Also, does the cost report keep the two providers apart, since their prices per token "
    "are slightly different? Latency between the regions is around forty milliseconds, if "
    "that matters for the timeouts.",
    "Declare both endpoints under the same model, the nearer one first: requests go to the "
    "first healthy endpoint and move to the next on a failure or a timeout, so your "
    "developers keep using the same model name. The health checks mark an endpoint unhealthy "
    "after repeated failures and try it again later, so a broken region drops out without "
    "manual work and comes back when it recovers. Pricing is declared per model, so if the "
    "two providers charge differently, declare them as two models with their own prices and "
    "let a fallback rule join them; the cost report then lists each provider separately, "
    "which is what your finance team will want to see. Set the timeouts with the extra forty "
    "milliseconds in mind so that the far region is not judged too harshly.",
};

// The conversation's ticket number is its version: the user's first turn starts with it.
std::string turn(int n, std::size_t t) {
  std::string text(kTurns[t]);
  if (t == 0) text = fmt::format("Ticket {}. {}", n, text);
  return text;
}

// What the signal reads of the conversation: its system prompt and its last user turn. The last
// turn carries the version instead of the first.
std::string conversation_signal_text(int n) {
  return fmt::format("{}\n\nTicket {}. {}", kSystemPrompt, n, kTurns[8]);
}

// The whole conversation as one text of about 8 KB: what the signal reads when one message holds
// it all, and the size at which the cost per byte shows.
std::string conversation_whole_text(int n) {
  std::string text(kSystemPrompt);
  for (std::size_t t = 0; t < kTurns.size(); ++t) text += "\n\n" + turn(n, t);
  return text;
}

using TextMaker = std::string (*)(int);

std::vector<std::string> versions(TextMaker make) {
  std::vector<std::string> texts;
  for (int i = 0; i < kVersions; ++i) texts.push_back(make(i));
  return texts;
}

void count_bytes(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  const double mean = static_cast<double>(bytes) / static_cast<double>(texts.size());
  state.counters["bytes"] = mean;
  // Seconds per byte, shown with an SI prefix ("30n" is 30 ns a byte).
  state.counters["per_byte"] = benchmark::Counter(
      mean, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The detector as the first language signal of a request calls it.
void BM_Detector(benchmark::State& state, TextMaker make) {
  const auto texts = versions(make);
  const Cld2Detector detector;
  std::size_t i = 0;
  for (auto _ : state) {
    auto detection = detector.detect(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(detection);
  }
  count_bytes(state, texts);
}

// A request with two language signals: the second is answered from the detector's memory.
void BM_DetectorTwoSignals(benchmark::State& state, TextMaker make) {
  const auto texts = versions(make);
  const Cld2Detector detector;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = texts[i++ % texts.size()];
    auto first = detector.detect(text);
    auto second = detector.detect(text);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
  count_bytes(state, texts);
}

// The library calls, each with the outputs it asks for.
enum class Call {
  kExtCheckUtf8,      // the detector's call: extended API, UTF-8 check, scores, no chunks
  kExtUnchecked,      // the same without the UTF-8 check
  kExtNoHints,        // the same with no hints struct instead of one that holds no hint
  kExtWithChunks,     // the same asking for the result chunks too
  kExtHtml,           // the detector's call with the text read as HTML
  kExtBestEffort,     // the detector's call with kCLDFlagBestEffort
  kSummary,           // DetectLanguageSummary: no extended languages, no scores
  kPlainCheckUtf8,    // DetectLanguageCheckUTF8: the top language only
  kInterchangeCheck,  // only the UTF-8 check of the detector's call
};

[[gnu::noinline]] CLD2::Language call_cld2(Call call, const std::string& text) {
  const int length = static_cast<int>(text.size());
  CLD2::CLDHints hints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language language3[3];
  int percent3[3] = {0, 0, 0};
  double normalized_score3[3] = {0, 0, 0};
  int text_bytes = 0;
  bool is_reliable = false;
  int valid_prefix_bytes = 0;
  CLD2::ResultChunkVector chunks;
  switch (call) {
    case Call::kExtCheckUtf8:
    case Call::kExtHtml:
    case Call::kExtBestEffort:
      return CLD2::ExtDetectLanguageSummaryCheckUTF8(
          text.data(), length, call != Call::kExtHtml, &hints,
          call == Call::kExtBestEffort ? CLD2::kCLDFlagBestEffort : 0, language3, percent3,
          normalized_score3, nullptr, &text_bytes, &is_reliable, &valid_prefix_bytes);
    case Call::kExtUnchecked:
      return CLD2::ExtDetectLanguageSummary(text.data(), length, true, &hints, 0, language3,
                                            percent3, normalized_score3, nullptr, &text_bytes,
                                            &is_reliable);
    case Call::kExtNoHints:
      return CLD2::ExtDetectLanguageSummaryCheckUTF8(
          text.data(), length, true, nullptr, 0, language3, percent3, normalized_score3, nullptr,
          &text_bytes, &is_reliable, &valid_prefix_bytes);
    case Call::kExtWithChunks:
      return CLD2::ExtDetectLanguageSummaryCheckUTF8(
          text.data(), length, true, &hints, 0, language3, percent3, normalized_score3, &chunks,
          &text_bytes, &is_reliable, &valid_prefix_bytes);
    case Call::kSummary:
      return CLD2::DetectLanguageSummary(text.data(), length, true, language3, percent3,
                                         &text_bytes, &is_reliable);
    case Call::kPlainCheckUtf8:
      return CLD2::DetectLanguageCheckUTF8(text.data(), length, true, &is_reliable,
                                           &valid_prefix_bytes);
    case Call::kInterchangeCheck:
      return static_cast<CLD2::Language>(CLD2::SpanInterchangeValid(text.data(), length));
  }
  return CLD2::UNKNOWN_LANGUAGE;
}

void BM_Cld2(benchmark::State& state, Call call, TextMaker make) {
  const auto texts = versions(make);
  std::size_t i = 0;
  for (auto _ : state) {
    auto language = call_cld2(call, texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(language);
  }
  count_bytes(state, texts);
}

struct NamedText {
  const char* name;
  TextMaker make;
};
constexpr std::array<NamedText, 3> kTexts = {{
    {"short", short_text},
    {"conversation", conversation_signal_text},
    {"conversation_8k", conversation_whole_text},
}};

struct NamedCall {
  const char* name;
  Call call;
};
constexpr std::array<NamedCall, 9> kCalls = {{
    {"ext_check_utf8", Call::kExtCheckUtf8},
    {"ext_unchecked", Call::kExtUnchecked},
    {"ext_no_hints", Call::kExtNoHints},
    {"ext_with_chunks", Call::kExtWithChunks},
    {"ext_html", Call::kExtHtml},
    {"ext_best_effort", Call::kExtBestEffort},
    {"summary", Call::kSummary},
    {"plain_check_utf8", Call::kPlainCheckUtf8},
    {"interchange_check", Call::kInterchangeCheck},
}};

const bool kRegistered = [] {
  for (const auto& text : kTexts) {
    benchmark::RegisterBenchmark(fmt::format("Detector/{}", text.name).c_str(), BM_Detector,
                                 text.make);
    benchmark::RegisterBenchmark(fmt::format("DetectorTwoSignals/{}", text.name).c_str(),
                                 BM_DetectorTwoSignals, text.make);
    for (const auto& call : kCalls) {
      benchmark::RegisterBenchmark(fmt::format("Cld2/{}/{}", call.name, text.name).c_str(), BM_Cld2,
                                   call.call, text.make);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
