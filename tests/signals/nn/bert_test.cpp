/*
 * Tests the BERT encoder from files to numbers: the configuration is parsed, the weight store is
 * opened, the encoder is loaded from a view of the store, and its output is pooled and compared
 * with recorded embeddings. The parity test repeats this for several weight formats and a prefixed
 * store. The other tests aim at single steps, namely the activation functions, input limits, shape
 * checks, configuration errors and the thread setting. The model folders under kModels must be
 * present for the tests that load files.
 */
#include "signals/nn/bert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "signals/nn/open_weights.hpp"
#include "signals/nn/ops.hpp"
#include "signals/nn/threads.hpp"
#include "tests/signals/nn/model_fixtures.hpp"

namespace plovrek::signals::nn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::kModels;

// A file that cannot be opened gives an empty string here; the failure then appears in whoever
// parses the text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store pointer keeps the weights loaded for as long as the encoder is in use.
struct Loaded {
  std::shared_ptr<const WeightStore> store;
  std::shared_ptr<const BertEncoder> encoder;
};

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. The prefix selects the tensors below it: with "bert" the encoder looks for
// names such as bert.embeddings.word_embeddings.weight.
Loaded load(const std::string& folder, const std::string& weights, const std::string& prefix = "") {
  auto config = parse_bert_config(read_text(kModels / folder / "config.json"));
  EXPECT_TRUE(config.has_value()) << config.error().message;
  auto store = open_weights(kModels / folder / weights);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  auto encoder = BertEncoder::load((*store)->view(prefix), *config);
  EXPECT_TRUE(encoder.has_value()) << encoder.error().message;
  return {*store, *encoder};
}

// Mean over positions with mask 1, then L2: what the sentence embedding does.
std::vector<float> pool(const std::vector<float>& hidden, const std::vector<std::uint32_t>& mask,
                        std::size_t width) {
  // hidden holds one row of width values per position, so with width 32 channel 5 of position 2 is
  // at index 69. At least one position must have mask 1 and the mean must not be all zeros, or the
  // divisions below have a zero divisor.
  std::vector<float> out(width, 0.0f);
  float count = 0;
  for (std::size_t t = 0; t < mask.size(); ++t) {
    if (mask[t] == 0) continue;
    count += 1;
    for (std::size_t c = 0; c < width; ++c) out[c] += hidden[t * width + c];
  }
  float norm = 0;
  for (float& v : out) {
    v /= count;
    // Adds up the squares after the division by count, so the norm is that of the mean and the
    // result has length 1.
    norm += v * v;
  }
  for (float& v : out) v /= std::sqrt(norm);
  return out;
}

// One way to store a model: the folder also holds config.json and expected.json, weights names the
// file to open, and prefix is empty when the tensor names start at the encoder itself.
struct Fixture {
  const char* folder;
  const char* weights;
  const char* prefix;
};

class BertEncoderParity : public ::testing::TestWithParam<Fixture> {};

TEST_P(BertEncoderParity, MatchesTheReferenceForwardPass) {
  const Fixture f = GetParam();
  const Loaded model = load(f.folder, f.weights, f.prefix);
  ASSERT_TRUE(model.encoder);
  const auto expected = nlohmann::json::parse(read_text(kModels / f.folder / "expected.json"));
  for (const auto& c : expected["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto ids = c["ids"].get<std::vector<std::uint32_t>>();
    const auto mask = c["attention_mask"].get<std::vector<std::uint32_t>>();
    // Each case runs as a batch of one with its own length, so the mask covers exactly the
    // positions of the ids.
    auto hidden = model.encoder->forward(ids, mask, 1, ids.size());
    ASSERT_TRUE(hidden.has_value()) << hidden.error().message;
    // 32 is the hidden size of the fixture models and must change with them.
    const auto embedding = pool(*hidden, mask, 32);
    const auto want = c["embedding"].get<std::vector<float>>();
    ASSERT_EQ(embedding.size(), want.size());
    // The tolerance leaves room for rounding differences in the float arithmetic, while a wrong
    // tensor or layer would go far beyond it.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(embedding[i], want[i], 1e-4) << i;
  }
}

// The first two entries share a folder and thus the same expected.json, so the safetensors and the
// PyTorch file must lead to the same embeddings.
INSTANTIATE_TEST_SUITE_P(Fixtures, BertEncoderParity,
                         ::testing::Values(Fixture{"tiny-bert", "model.safetensors", ""},
                                           Fixture{"tiny-bert", "pytorch_model.bin", ""},
                                           Fixture{"tiny-bert-prefixed", "pytorch_model.bin",
                                                   "bert"},
                                           Fixture{"tiny-bert-f16", "model.safetensors", ""}));

TEST(BertEncoderOps, GeluFormsAgreePointwise) {
  // Covers -3 to 3 in steps of 0.01. Counting in integers keeps the steps from drifting and hits
  // zero exactly.
  for (int i = -300; i <= 300; ++i) {
    const float x = static_cast<float>(i) / 100.0f;
    // The reference is computed in double, so the 1e-6 bound measures the error of the float
    // version.
    const double erf_form = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    EXPECT_NEAR(ops::gelu_erf(x), erf_form, 1e-6) << x;
    const double tanh_form =
        0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    EXPECT_NEAR(ops::gelu_tanh(x), tanh_form, 1e-6) << x;
    // The two forms differ by a few 1e-4 at most.
    EXPECT_NEAR(ops::gelu_erf(x), ops::gelu_tanh(x), 5e-4) << x;
  }
}

TEST(BertEncoderInputs, OutOfRangeIdsAndLengthsFail) {
  const Loaded model = load("tiny-bert", "model.safetensors");
  ASSERT_TRUE(model.encoder);
  // Id 5 is accepted by the vocabulary, so the length of 70 against a limit of 64 is the one thing
  // wrong.
  std::vector<std::uint32_t> ids(70, 5), mask(70, 1);
  auto too_long = model.encoder->forward(ids, mask, 1, 70);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message,
            "sequence of 70 tokens is longer than max_position_embeddings 64");
  // The bad id sits between two good ones, so checking the first or last id alone would miss it.
  const std::vector<std::uint32_t> bad{2, 100000, 3}, ones(3, 1);
  auto outside = model.encoder->forward(bad, ones, 1, 3);
  ASSERT_FALSE(outside.has_value());
  EXPECT_THAT(outside.error().message, HasSubstr("token id 100000 is outside the vocabulary"));
  EXPECT_EQ(model.encoder->forward({}, {}, 0, 0).error().message, "empty input");
}

TEST(BertEncoderLoading, ShapesAreCheckedAgainstTheConfig) {
  auto store = open_weights(kModels / "tiny-bert" / "model.safetensors");
  ASSERT_TRUE(store.has_value());
  auto text = nlohmann::json::parse(read_text(kModels / "tiny-bert" / "config.json"));
  // Changes the configuration and leaves the weights alone: the file has 37 rows for this tensor,
  // the configuration now asks for 40, and loading must refuse and not read with the wrong shape.
  text["intermediate_size"] = 40;
  auto config = parse_bert_config(text.dump());
  ASSERT_TRUE(config.has_value());
  auto encoder = BertEncoder::load((*store)->view(""), *config);
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error().message,
            "shape mismatch for encoder.layer.0.intermediate.dense.weight: expected [40, 32], got "
            "[37, 32]");
  // The unprefixed store has nothing under "bert".
  auto config_ok = parse_bert_config(read_text(kModels / "tiny-bert" / "config.json"));
  // The error gives the full name with the prefix, which shows where the lookup went.
  EXPECT_EQ(BertEncoder::load((*store)->view("bert"), *config_ok).error().message,
            "cannot find tensor bert.embeddings.word_embeddings.weight");
}

TEST(BertEncoderLoading, ConfigKeysAndDefaults) {
  struct Case {
    std::string json;
    std::string error;  // "" when it parses
  };
  // A complete set of required fields without the outer braces, so that a case can append one more
  // key. The hidden size of 8 divides evenly by the 2 heads.
  const std::string sizes =
      R"("vocab_size":10,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":4,"max_position_embeddings":16)";
  // The case with 3 heads repeats a key that is already in sizes. The later value wins, and 8 is
  // not a multiple of 3, so the expected message names 3.
  const Case cases[] = {
      {"{" + sizes + "}", ""},
      {"{" + sizes + R"(,"hidden_act":"gelu_pytorch_tanh"})", ""},
      {"{" + sizes + R"(,"hidden_act":"relu"})", ""},
      {"{" + sizes + R"(,"hidden_act":"silu"})", "unsupported hidden_act 'silu'"},
      {"{" + sizes + R"(,"position_embedding_type":"relative_key"})",
       "unsupported position_embedding_type 'relative_key'"},
      {R"({"vocab_size":10})", "missing field `hidden_size`"},
      {"{" + sizes + R"(,"num_attention_heads":3})",
       "hidden_size 8 is not a multiple of num_attention_heads 3"},
      {"[1]", "config is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto config = parse_bert_config(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << c.json << ": " << config.error().message;
    } else {
      ASSERT_FALSE(config.has_value()) << c.json;
      EXPECT_EQ(config.error().message, c.error);
    }
  }
  // sizes names none of these fields, so the values come from the parser's defaults.
  auto defaults = parse_bert_config("{" + sizes + "}");
  EXPECT_EQ(defaults->type_vocab_size, 2u);
  EXPECT_EQ(defaults->layer_norm_eps, 1e-12);
  EXPECT_EQ(defaults->activation, Activation::GeluErf);
  EXPECT_EQ(defaults->model_type, "bert");
}

TEST(BertEncoderThreads, PoolThreadsTakeTheTeamSizeFromTheEnvironment) {
  // A cap written at start-up must reach threads that start later, as pool threads do.
  const char* old = std::getenv("OMP_NUM_THREADS");
  // Copied at once, because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("OMP_NUM_THREADS", "3", 1);
  int seen = 0;
  // The OpenMP thread limit belongs to the calling thread, so it is both applied and read inside
  // the new one. The join makes the write to seen visible here and comes before the environment is
  // changed again.
  std::thread([&] {
    apply_thread_setting();
    seen = omp_get_max_threads();
  }).join();
  // Puts the variable back, or removes it if it was unset, so that other tests in this process do
  // not inherit the 3.
  if (old) {
    ::setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  } else {
    ::unsetenv("OMP_NUM_THREADS");
  }
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace plovrek::signals::nn
