/*
 * Checks the ModernBERT classifier on small checkpoints: config defaults, logits against stored
 * ones, error texts, batches and refused loads. A test that runs a model turns config.json into a
 * ModernBertConfig, hands it to the loader with a view of the weights, and then calls forward or
 * forward_batch. Some tests change the config in between, either to alter which layers are global
 * or to make the shapes disagree with the checkpoint.
 */
#include "signals/nn/modernbert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "signals/nn/open_weights.hpp"
#include "tests/signals/nn/model_fixtures.hpp"

namespace plovrek::signals::nn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::kModels;

// An unreadable file gives the parser empty input; it then throws, which gtest reports as a
// failure of the running test.
json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The classifier part is built by its own call from the same JSON. With that part empty the loader
// expects a head of 0 outputs and refuses these checkpoints, as MissingTensorsAndShapesFail shows.
ModernBertConfig fixture_config(const std::string& folder) {
  const json root = read_json(kModels / folder / "config.json");
  auto config = parse_modernbert_config(root);
  // ASSERT needs a function that returns void, so the helpers here use EXPECT. The streamed
  // message is evaluated only when the check fails.
  EXPECT_TRUE(config.has_value()) << config.error().message;
  config->classifier = build_modernbert_classifier_config(root);
  return *config;
}

// The store handle ends with this function while the returned model stays in use, so the model has
// to keep alive any weights it still reads from the store.
std::shared_ptr<const ModernBertClassifier> load(const std::string& folder,
                                                 const ModernBertConfig& config) {
  auto store = open_weights(kModels / folder / "model.safetensors");
  EXPECT_TRUE(store.has_value()) << store.error().message;
  auto model = ModernBertClassifier::load((*store)->view(""), config);
  EXPECT_TRUE(model.has_value()) << model.error().message;
  return *model;
}

TEST(ModernBertConfig, DefaultsAndEpsPrecedence) {
  // These five sizes are enough for a parse; the values checked below them come from the defaults.
  const json sizes = {{"vocab_size", 10},
                      {"hidden_size", 8},
                      {"num_hidden_layers", 1},
                      {"num_attention_heads", 2},
                      {"intermediate_size", 16}};
  auto config = parse_modernbert_config(sizes);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->global_attn_every_n_layers, 3u);
  EXPECT_EQ(config->local_attention, 128u);
  EXPECT_EQ(config->global_rope_theta, 160000.0);
  EXPECT_EQ(config->local_rope_theta, 10000.0);
  EXPECT_EQ(config->layer_norm_eps, 1e-5);

  json with_norm = sizes;
  with_norm["norm_eps"] = 1e-6;
  EXPECT_EQ(parse_modernbert_config(with_norm)->layer_norm_eps, 1e-6);
  // Both keys are present now, and layer_norm_eps wins. The order is layer_norm_eps (1e-7), then
  // norm_eps (1e-6), then the default 1e-5.
  with_norm["layer_norm_eps"] = 1e-7;
  EXPECT_EQ(parse_modernbert_config(with_norm)->layer_norm_eps, 1e-7);

  json bad = sizes;
  // 8 hidden columns cannot be split evenly over 3 heads.
  bad["num_attention_heads"] = 3;
  EXPECT_FALSE(parse_modernbert_config(bad).has_value());
  bad = sizes;
  bad.erase("hidden_size");
  EXPECT_EQ(parse_modernbert_config(bad).error().message, "missing field `hidden_size`");
}

TEST(ModernBertClassifier, LocalLayersUseTheirWindow) {
  // A sequence longer than the window: making every layer global changes the logits.
  ModernBertConfig config = fixture_config("feedback-modernbert");
  const json expected = read_json(kModels / "feedback-modernbert" / "expected.json");
  const auto ids = expected["cases"][0]["ids"].get<std::vector<std::uint32_t>>();
  // In a sequence that fits the window, local and global layers see the same keys, and the
  // comparison at the end would prove nothing.
  ASSERT_GE(ids.size(), 12u);
  const std::vector<std::uint32_t> mask(ids.size(), 1);
  auto windowed = load("feedback-modernbert", config)->forward(ids, mask);
  ASSERT_TRUE(windowed.has_value()) << windowed.error().message;
  const auto want = expected["cases"][0]["logits"].get<std::vector<double>>();
  ASSERT_EQ(windowed->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*windowed)[i], want[i], 1e-4);

  // Only the layer layout changes. The tensor shapes do not depend on it, so the same checkpoint
  // still loads.
  config.global_attn_every_n_layers = 1;
  auto global = load("feedback-modernbert", config)->forward(ids, mask);
  ASSERT_TRUE(global.has_value());
  double difference = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) difference += std::abs((*global)[i] - want[i]);
  // 1e-3 is ten times what one logit may stray in the check above, so rounding is not mistaken for
  // the effect of the window.
  EXPECT_GT(difference, 1e-3);
}

TEST(ModernBertClassifier, RefusesEmptyInputAndIdsPastTheVocabulary) {
  const ModernBertConfig config = fixture_config("fact-check-modernbert");
  auto model = load("fact-check-modernbert", config);
  EXPECT_EQ(model->labels(), 2u);
  const std::vector<std::uint32_t> none;
  EXPECT_EQ(model->forward(none, none).error().message, "empty input");
  // vocab_size itself is the first invalid id, since valid ones end at vocab_size - 1. Placing it
  // between two valid ids makes the check look past the first token.
  const std::vector<std::uint32_t> ids = {0, static_cast<std::uint32_t>(config.vocab_size), 1};
  const std::vector<std::uint32_t> mask(3, 1);
  EXPECT_EQ(model->forward(ids, mask).error().message,
            fmt::format("token id {} is outside the vocabulary of {}", config.vocab_size,
                        config.vocab_size));
}

// In a batch, the sequences that fail get their errors and the others their lone logits, whatever
// their lengths (one longer than the local window, one with a padded key).
TEST(ModernBertClassifier, ABatchGivesEachSequenceItsLoneResult) {
  const ModernBertConfig config = fixture_config("feedback-modernbert");
  auto model = load("feedback-modernbert", config);
  const json expected = read_json(kModels / "feedback-modernbert" / "expected.json");
  const auto long_ids = expected["cases"][0]["ids"].get<std::vector<std::uint32_t>>();
  const std::vector<std::uint32_t> long_mask(long_ids.size(), 1);
  // The masked token is the third of four, so a padded key is also tried in the middle of a
  // sequence, not only at its end.
  const std::vector<std::uint32_t> short_ids = {2, 7, 9, 3}, short_mask = {1, 1, 0, 1};
  const std::vector<std::uint32_t> bad_ids = {2, static_cast<std::uint32_t>(config.vocab_size)};
  const std::vector<std::uint32_t> bad_mask = {1, 1}, none;
  // The failing sequences stand between good ones, so a result stored at the wrong index shows up.
  // The short sequence comes first and last and must give the same logits in both places.
  const std::vector<Sequence> batch = {{short_ids, short_mask},
                                       {bad_ids, bad_mask},
                                       {long_ids, long_mask},
                                       {none, none},
                                       {short_ids, short_mask}};
  const auto out = model->forward_batch(batch);
  ASSERT_EQ(out.size(), batch.size());
  for (std::size_t s = 0; s < batch.size(); ++s) {
    const auto alone = model->forward(batch[s].ids, batch[s].mask);
    ASSERT_EQ(out[s].has_value(), alone.has_value()) << s;
    if (!alone) {
      EXPECT_EQ(out[s].error().message, alone.error().message) << s;
      // A failed sequence has no logits to compare, only its message.
      continue;
    }
    ASSERT_EQ(out[s]->size(), alone->size());
    for (std::size_t i = 0; i < alone->size(); ++i) EXPECT_NEAR((*out[s])[i], (*alone)[i], 1e-5);
  }
}

TEST(ModernBertClassifier, MissingTensorsAndShapesFail) {
  ModernBertConfig config = fixture_config("fact-check-modernbert");
  auto store = open_weights(kModels / "fact-check-modernbert" / "model.safetensors");
  ASSERT_TRUE(store.has_value());
  config.classifier.reset();  // a head of 0 outputs does not fit a [2, h] classifier
  auto model = ModernBertClassifier::load((*store)->view(""), config);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message,
            "shape mismatch for classifier.weight: expected [0, 32], got [2, 32]");
  // A fresh config restores the classifier that was reset above, so the load gets past the head
  // and stops at the changed size.
  config = fixture_config("fact-check-modernbert");
  // Wi has two rows per unit of intermediate_size: 40 makes the loader expect 80, while the
  // checkpoint's 96 rows belong to a size of 48.
  config.intermediate_size = 40;
  model = ModernBertClassifier::load((*store)->view(""), config);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message,
            "shape mismatch for model.layers.0.mlp.Wi.weight: expected [80, 32], got [96, 32]");
}

}  // namespace
}  // namespace plovrek::signals::nn
