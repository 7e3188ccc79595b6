// Sentence-embedding throughput of the BERT encoder: a BERT-shaped random model is written
// once to a temporary folder (safetensors, config.json, a generated WordPiece
// tokenizer.json), loaded through the real loader, and fed texts of exactly 128 tokens; a
// batch of texts of mixed lengths against the same texts one by one; and four callers at once
// against one; and one text of 16 or 128 tokens, the lone short request.
//
//   embedding_throughput [--shape=tiny|base|minilm-12|bert-base] [benchmark flags]
//
// The default (base) is MiniLM's 6 layers, 384 wide; minilm-12 its 12-layer form; bert-base
// BERT-base (12 layers, 768 wide, intermediate 3072). --shape=tiny runs a 2-layer, 32-wide
// model, for a smoke run in a second.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "concurrent_callers.hpp"
#include "signals/embedding/model.hpp"
#include "signals/nn/threads.hpp"

namespace {

namespace fs = std::filesystem;
using plovrek::signals::embedding::EmbeddingModel;
using plovrek::signals::embedding::ModelAssets;
using plovrek::signals::embedding::ModelFormat;

struct Shape {
  std::size_t layers, hidden, heads, intermediate, vocab, positions;
};
constexpr Shape kBase{6, 384, 12, 1536, 30522, 512};
constexpr Shape kTiny{2, 32, 4, 37, 300, 512};
constexpr Shape kMiniLm12{12, 384, 12, 1536, 30522, 512};
constexpr Shape kBertBase{12, 768, 12, 3072, 30522, 512};
constexpr std::size_t kTokensPerText = 128;
constexpr std::size_t kSpecials = 5;  // [PAD] [UNK] [CLS] [SEP] [MASK]

Shape g_shape = kBase;

void write_safetensors(const fs::path& path, const Shape& s) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> tensors;
  auto dense = [&](const std::string& name, std::size_t out, std::size_t in) {
    tensors.push_back({name + ".weight", {out, in}});
    tensors.push_back({name + ".bias", {out}});
  };
  auto norm = [&](const std::string& name) {
    tensors.push_back({name + ".weight", {s.hidden}});
    tensors.push_back({name + ".bias", {s.hidden}});
  };
  tensors.push_back({"embeddings.word_embeddings.weight", {s.vocab, s.hidden}});
  tensors.push_back({"embeddings.position_embeddings.weight", {s.positions, s.hidden}});
  tensors.push_back({"embeddings.token_type_embeddings.weight", {2, s.hidden}});
  norm("embeddings.LayerNorm");
  for (std::size_t i = 0; i < s.layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* part : {"query", "key", "value"})
      dense(p + "attention.self." + part, s.hidden, s.hidden);
    dense(p + "attention.output.dense", s.hidden, s.hidden);
    norm(p + "attention.output.LayerNorm");
    dense(p + "intermediate.dense", s.intermediate, s.hidden);
    dense(p + "output.dense", s.hidden, s.intermediate);
    norm(p + "output.LayerNorm");
  }
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + 4 * n}}};
    offset += 4 * n;
  }
  std::string text = header.dump();
  text.resize((text.size() + 7) / 8 * 8, ' ');
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t length = text.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << text;
  std::uint32_t state = 12345;
  std::vector<float> chunk(1 << 16);
  for (std::size_t written = 0; written < offset / 4;) {
    const std::size_t n = std::min(chunk.size(), offset / 4 - written);
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      chunk[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(4 * n));
    written += n;
  }
}

// The vocabulary's word of id `id`. Appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) about `"w" + std::to_string(id)`.
std::string word(std::size_t id) {
  std::string out(1, 'w');
  out += std::to_string(id);
  return out;
}

void write_tokenizer(const fs::path& path, const Shape& s) {
  nlohmann::json vocab = nlohmann::json::object();
  const char* specials[kSpecials] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (std::size_t i = 0; i < kSpecials; ++i) vocab[specials[i]] = i;
  for (std::size_t i = kSpecials; i < s.vocab; ++i) vocab[word(i)] = i;
  nlohmann::json added = nlohmann::json::array();
  for (std::size_t i = 0; i < kSpecials; ++i) {
    added.push_back({{"id", i},
                     {"content", specials[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  const nlohmann::json tokenizer = {
      {"added_tokens", added},
      {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "BertProcessing"}, {"cls", {"[CLS]", 2}}, {"sep", {"[SEP]", 3}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}},
  };
  std::ofstream(path) << tokenizer.dump();
}

void write_config(const fs::path& path, const Shape& s) {
  const nlohmann::json config = {{"model_type", "bert"},
                                 {"vocab_size", s.vocab},
                                 {"hidden_size", s.hidden},
                                 {"num_hidden_layers", s.layers},
                                 {"num_attention_heads", s.heads},
                                 {"intermediate_size", s.intermediate},
                                 {"max_position_embeddings", s.positions},
                                 {"hidden_act", "gelu"}};
  std::ofstream(path) << config.dump();
}

// The model, built on first use and kept for every benchmark of the run.
const EmbeddingModel& model() {
  static const std::shared_ptr<const EmbeddingModel> loaded = [] {
    char pattern[] = "/tmp/plovrek-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    write_safetensors(dir / "model.safetensors", g_shape);
    write_tokenizer(dir / "tokenizer.json", g_shape);
    write_config(dir / "config.json", g_shape);
    auto model = EmbeddingModel::new_with_device(ModelAssets{
        dir / "model.safetensors", dir / "tokenizer.json", dir / "config.json", ModelFormat::Bert});
    fs::remove_all(dir);  // the mapping stays valid after unlink
    if (!model) {
      std::fprintf(stderr, "model load failed: %s\n", model.error().message().c_str());
      std::exit(1);
    }
    return *model;
  }();
  return *loaded;
}

// tokens - 2 words of the vocabulary plus [CLS] and [SEP]: exactly `tokens` tokens.
std::string text(std::size_t tokens, std::size_t seed) {
  std::string out;
  for (std::size_t w = 0; w + 2 < tokens; ++w) {
    out += word(kSpecials + (seed * 131 + w * 17) % (g_shape.vocab - kSpecials));
    out += ' ';
  }
  return out;
}

std::vector<std::string> texts(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t t = 0; t < count; ++t) out.push_back(text(kTokensPerText, t));
  return out;
}

// Token counts of the mixed batch: short questions to a full 128-token text.
constexpr std::size_t kMixedLengths[] = {12, 128, 30, 64, 20, 96, 45, 16};

// Concurrent callers: the inference gate's permits, each job sized as the server sizes it.
constexpr std::size_t kCallers = 4;
constexpr std::size_t kTextsPerCaller = 4;

void BM_EmbedBatch(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const EmbeddingModel& m = model();
  const auto inputs = texts(batch);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = m.embed_batch(512, inputs);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || result->size() != batch) {
      state.SkipWithError("embed_batch failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  const double texts_done = static_cast<double>(state.iterations() * batch);
  state.counters["texts_per_second"] = benchmark::Counter(texts_done, benchmark::Counter::kIsRate);
  state.counters["ms_per_text"] = benchmark::Counter(
      texts_done * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["omp_threads"] = omp_get_max_threads();
}
BENCHMARK(BM_EmbedBatch)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// One text of `tokens` tokens at a time, as a lone request embeds it.
void BM_EmbedOneText(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  const EmbeddingModel& m = model();
  const std::string input = text(tokens, 0);
  for (auto _ : state) {
    auto result = m.embed_text(512, input);
    if (!result) {
      state.SkipWithError("embed_text failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["omp_threads"] = omp_get_max_threads();
}
BENCHMARK(BM_EmbedOneText)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One batch of texts of mixed lengths (the reported time), then the same texts one by one:
// `padded_over_single` is the batch's time over theirs.
void BM_EmbedPaddedBatch8(benchmark::State& state) {
  const EmbeddingModel& m = model();
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < std::size(kMixedLengths); ++i) {
    inputs.push_back(text(kMixedLengths[i], i));
  }
  double batch_seconds = 0, single_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto batch = m.embed_batch(512, inputs);
    const double batch_time = seconds_since(start);
    if (!batch || batch->size() != inputs.size()) {
      state.SkipWithError("embed_batch failed");
      break;
    }
    start = std::chrono::steady_clock::now();
    for (const auto& input : inputs) {
      auto one = m.embed_text(512, input);
      if (!one) {
        state.SkipWithError("embed_text failed");
        break;
      }
      benchmark::DoNotOptimize(one);
    }
    single_seconds += seconds_since(start);
    batch_seconds += batch_time;
    state.SetIterationTime(batch_time);
    benchmark::DoNotOptimize(batch);
  }
  state.counters["padded_over_single"] = single_seconds > 0 ? batch_seconds / single_seconds : 0;
  state.counters["omp_threads"] = omp_get_max_threads();
}
BENCHMARK(BM_EmbedPaddedBatch8)->Unit(benchmark::kMillisecond)->UseManualTime();

// Four callers at once, each embedding its own 128-token texts one at a time, then one caller.
void BM_EmbedConcurrent4(benchmark::State& state) {
  static boost::asio::thread_pool pool(kCallers);
  const EmbeddingModel& m = model();
  plovrek::bench::run_concurrent_callers(
      state, pool, kCallers, kTextsPerCaller, "embed_text failed",
      [&](std::size_t caller, std::size_t t) {
        return static_cast<bool>(
            m.embed_text(512, text(kTokensPerText, caller * kTextsPerCaller + t)));
      });
}
BENCHMARK(BM_EmbedConcurrent4)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // As the server does: a short OpenMP spin unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set.
  plovrek::signals::nn::restart_with_short_spin(argv);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shape=tiny") == 0) {
      g_shape = kTiny;
    } else if (std::strcmp(argv[i], "--shape=minilm-12") == 0) {
      g_shape = kMiniLm12;
    } else if (std::strcmp(argv[i], "--shape=bert-base") == 0) {
      g_shape = kBertBase;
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
