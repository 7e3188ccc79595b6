// Latency of one fact-check classification through the ModernBERT sequence classifier: a
// seeded random model (6 layers, 384 wide, 6 heads, intermediate 1024, global attention every 3
// layers, window 128) is written once to a temporary folder with the byte-level BPE tokenizer of
// the fixtures, loaded through the real loader, and classifies a text of exactly 128 tokens;
// texts of mixed lengths padded to 128 tokens by the tokenizer (a second copy of the model
// whose tokenizer.json pads) against the same texts unpadded; four callers at once against one;
// and one text of 512 tokens, where the local layers' window of 128 covers a quarter of the keys.
//
//   classifier_latency [--shape=tiny|base|modernbert-base] [benchmark flags]
//
// PLOVREK_INFERENCE_THREADS sets the OpenMP team as the server does (unless OMP_NUM_THREADS is
// set). --shape=tiny runs a 2-layer, 32-wide model, for a smoke run in a second;
// --shape=modernbert-base the shape of ModernBERT-base (22 layers, 768 wide, 12 heads,
// intermediate 1152).

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "concurrent_callers.hpp"
#include "signals/fact_check_classifier.hpp"
#include "signals/nn/threads.hpp"

namespace {

namespace fs = std::filesystem;
using plovrek::signals::SequenceClassifierModel;

struct Shape {
  std::size_t layers, hidden, heads, intermediate;
};
constexpr Shape kBase{6, 384, 6, 1024};
constexpr Shape kTiny{2, 32, 4, 48};
constexpr Shape kModernBertBase{22, 768, 12, 1152};
constexpr std::size_t kTokens = 128;

Shape g_shape = kBase;

const fs::path kTokenizer =
    fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/tokenizers/bpe/tokenizer.json";

std::size_t vocab_size() {
  std::ifstream in(kTokenizer);
  const auto tokenizer = nlohmann::json::parse(in);
  return tokenizer["model"]["vocab"].size();
}

// Token counts of the mixed texts: short questions to a full 128-token text.
constexpr std::size_t kMixedLengths[] = {12, 128, 30, 64, 20, 96, 45, 16};

// Concurrent callers: the inference gate's permits, each job sized as the server sizes it.
constexpr std::size_t kCallers = 4;
constexpr std::size_t kTextsPerCaller = 4;

// The fixtures' tokenizer, padding every text to `pad_to` tokens when that is not 0.
void write_tokenizer(const fs::path& path, std::size_t pad_to) {
  std::ifstream in(kTokenizer);
  auto tokenizer = nlohmann::json::parse(in);
  if (pad_to != 0) {
    tokenizer["padding"] = {{"strategy", {{"Fixed", pad_to}}},
                            {"direction", "Right"},
                            {"pad_to_multiple_of", nullptr},
                            {"pad_id", 0},
                            {"pad_type_id", 0},
                            {"pad_token", "[PAD]"}};
  }
  std::ofstream(path) << tokenizer.dump();
}

void write_model(const fs::path& dir, const Shape& s, std::size_t vocab, std::size_t pad_to) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> tensors;
  const std::size_t h = s.hidden;
  tensors.push_back({"model.embeddings.tok_embeddings.weight", {vocab, h}});
  tensors.push_back({"model.embeddings.norm.weight", {h}});
  for (std::size_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    if (i > 0) tensors.push_back({p + "attn_norm.weight", {h}});
    tensors.push_back({p + "attn.Wqkv.weight", {3 * h, h}});
    tensors.push_back({p + "attn.Wo.weight", {h, h}});
    tensors.push_back({p + "mlp_norm.weight", {h}});
    tensors.push_back({p + "mlp.Wi.weight", {2 * s.intermediate, h}});
    tensors.push_back({p + "mlp.Wo.weight", {h, s.intermediate}});
  }
  tensors.push_back({"model.final_norm.weight", {h}});
  tensors.push_back({"head.dense.weight", {h, h}});
  tensors.push_back({"head.norm.weight", {h}});
  tensors.push_back({"classifier.weight", {2, h}});
  tensors.push_back({"classifier.bias", {2}});

  std::mt19937 rng(20261215);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& [name, shape] : tensors) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    const bool norm = name.ends_with("norm.weight");
    std::vector<float> values(n);
    for (float& v : values) v = norm ? 1.0f : normal(rng);
    header[name] = {
        {"dtype", "F32"}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + 4 * n}}};
    data.append(reinterpret_cast<const char*>(values.data()), 4 * n);
  }
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  const std::uint64_t length = text.size();
  std::ofstream out(dir / "model.safetensors", std::ios::binary);
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << text << data;

  const nlohmann::json config = {
      {"model_type", "modernbert"},
      {"vocab_size", vocab},
      {"hidden_size", h},
      {"num_hidden_layers", s.layers},
      {"num_attention_heads", s.heads},
      {"intermediate_size", s.intermediate},
      {"global_attn_every_n_layers", 3},
      {"local_attention", 128},
      {"global_rope_theta", 160000.0},
      {"local_rope_theta", 10000.0},
      {"id2label", {{"0", "NO_FACT_CHECK_NEEDED"}, {"1", "FACT_CHECK_NEEDED"}}}};
  std::ofstream(dir / "config.json") << config.dump();
  write_tokenizer(dir / "tokenizer.json", pad_to);
}

std::shared_ptr<const SequenceClassifierModel> load_model(std::size_t pad_to) {
  char pattern[] = "/tmp/plovrek-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  write_model(dir, g_shape, vocab_size(), pad_to);
  auto model = SequenceClassifierModel::load(dir, plovrek::signals::kFactCheckSpec);
  fs::remove_all(dir);  // the mapping stays valid after unlink
  if (!model) {
    std::fprintf(stderr, "model load failed: %s\n", model.error().message().c_str());
    std::exit(1);
  }
  return *model;
}

std::shared_ptr<const SequenceClassifierModel> model() {
  static const auto loaded = load_model(0);
  return loaded;
}

// The same weights with a tokenizer that pads every text to 128 tokens.
std::shared_ptr<const SequenceClassifierModel> padded_model() {
  static const auto loaded = load_model(kTokens);
  return loaded;
}

// "a a a ...": every " a" is one byte-level token, so tokens - 2 of them and [CLS] [SEP] make
// `tokens`.
std::string text(std::size_t tokens = kTokens) {
  std::string out = "a";
  for (std::size_t i = 3; i < tokens; ++i) out += " a";
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One text of exactly `tokens` tokens, classified again and again.
void classify_text_of(benchmark::State& state, std::size_t tokens) {
  const auto m = model();
  const std::string input = text(tokens);
  auto check = m->run(input);
  if (!check || check->ids.size() != tokens) {
    state.SkipWithError(check ? "the text is not of the tokens asked"
                              : check.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = m->classify_text(input);
    if (!result) {
      state.SkipWithError("classification failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["omp_threads"] = omp_get_max_threads();
}

void BM_ClassifyModernBert6x384Tokens128(benchmark::State& state) {
  classify_text_of(state, kTokens);
}
BENCHMARK(BM_ClassifyModernBert6x384Tokens128)->Unit(benchmark::kMillisecond)->UseRealTime();

// One text of 512 tokens, the most a classifier takes.
void BM_ClassifyModernBertTokens512(benchmark::State& state) { classify_text_of(state, 512); }
BENCHMARK(BM_ClassifyModernBertTokens512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mixed texts through the padding tokenizer (the reported time), then unpadded:
// `padded_over_single` is the first time over the second.
void BM_ClassifyPaddedModernBert6x384(benchmark::State& state) {
  const auto plain = model();
  const auto padded = padded_model();
  std::vector<std::string> inputs;
  for (std::size_t tokens : kMixedLengths) inputs.push_back(text(tokens));
  auto check = padded->run(inputs.front());
  if (!check || check->ids.size() != kTokens) {
    state.SkipWithError(check ? "the text is not padded" : check.error().message().c_str());
    return;
  }
  double padded_seconds = 0, plain_seconds = 0;
  for (auto _ : state) {
    bool failed = false;
    auto start = std::chrono::steady_clock::now();
    for (const auto& input : inputs) failed |= !padded->classify_text(input);
    const double padded_time = seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (const auto& input : inputs) failed |= !plain->classify_text(input);
    plain_seconds += seconds_since(start);
    if (failed) {
      state.SkipWithError("classification failed");
      break;
    }
    padded_seconds += padded_time;
    state.SetIterationTime(padded_time);
  }
  state.counters["padded_over_single"] = plain_seconds > 0 ? padded_seconds / plain_seconds : 0;
  state.counters["omp_threads"] = omp_get_max_threads();
}
BENCHMARK(BM_ClassifyPaddedModernBert6x384)->Unit(benchmark::kMillisecond)->UseManualTime();

// Four callers at once, each classifying 128-token texts one at a time, then one caller.
void BM_ClassifyConcurrent4ModernBert6x384(benchmark::State& state) {
  static boost::asio::thread_pool pool(kCallers);
  const auto m = model();
  const std::string input = text();
  plovrek::bench::run_concurrent_callers(
      state, pool, kCallers, kTextsPerCaller, "classification failed",
      [&](std::size_t, std::size_t) { return static_cast<bool>(m->classify_text(input)); });
}
BENCHMARK(BM_ClassifyConcurrent4ModernBert6x384)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // As the server does: a short OpenMP spin unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set.
  plovrek::signals::nn::restart_with_short_spin(argv);
  // As the server's start-up does: the cap reaches libgomp only through OMP_NUM_THREADS.
  if (const char* threads = std::getenv("PLOVREK_INFERENCE_THREADS");
      threads != nullptr && std::getenv("OMP_NUM_THREADS") == nullptr) {
    ::setenv("OMP_NUM_THREADS", threads, 1);
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shape=tiny") == 0) {
      g_shape = kTiny;
    } else if (std::strcmp(argv[i], "--shape=modernbert-base") == 0) {
      g_shape = kModernBertBase;
    } else if (std::strcmp(argv[i], "--shape=base") != 0) {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
