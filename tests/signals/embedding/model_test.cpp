/*
 * Checks the model that turns text into vectors, from loading its files to the numbers that come
 * out. Small BERT fixtures are compared with stored results, first one text at a time and then as
 * batches that must agree with the single runs. Further tests build altered copies of a fixture to
 * reach padding and empty input, break one input file at a time to check the error text, and cover
 * the byte-based model without an encoder as well as the vector arithmetic.
 */
#include "signals/embedding/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "signals/embedding/model_state.hpp"

namespace plovrek::signals::embedding {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The build has to define PLOVREK_SOURCE_DIR; with it the fixtures are found from any working
// directory.
const fs::path kModels = fs::path(PLOVREK_SOURCE_DIR) / "tests" / "fixtures" / "models";

ModelAssets assets_of(const std::string& folder, const std::string& weights) {
  const fs::path dir = kModels / folder;
  return {dir / weights, dir / "tokenizer.json", dir / "config.json", ModelFormat::Bert};
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value. A failed load comes
// back as null, so callers have to test the pointer before using it.
std::shared_ptr<const EmbeddingModel> load(const std::string& folder, const std::string& weights) {
  auto model = EmbeddingModel::new_with_device(assets_of(folder, weights));
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return model ? *model : nullptr;
}

nlohmann::json expected_of(const std::string& folder) {
  std::ifstream in(kModels / folder / "expected.json");
  return nlohmann::json::parse(in);
}

// The sizes are asserted first because the loop indexes got by the length of want. A failed ASSERT
// leaves only this helper, and the calling test carries on.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

struct Folder {
  const char* name;
  const char* weights;
};

class SentenceEmbeddingParity : public ::testing::TestWithParam<Folder> {};

TEST_P(SentenceEmbeddingParity, SingleTextsMatchAndOneBatchEqualsThem) {
  const auto model = load(GetParam().name, GetParam().weights);
  ASSERT_TRUE(model);
  const auto expected = expected_of(GetParam().name);
  // A batch call takes one window for all its texts, so cases are grouped by window. Both maps are
  // filled in the same order, which makes index i mean the same text in each.
  std::map<std::size_t, std::vector<std::string>> by_window;
  std::map<std::size_t, std::vector<std::vector<float>>> singles;
  for (const auto& c : expected["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto window = c["window"].get<std::size_t>();
    auto embedding = model->embed_text(window, c["text"].get<std::string>());
    ASSERT_TRUE(embedding.has_value()) << embedding.error().message();
    expect_close(*embedding, c["embedding"].get<std::vector<float>>(), 1e-4f);
    by_window[window].push_back(c["text"].get<std::string>());
    singles[window].push_back(*embedding);
  }
  for (const auto& [window, texts] : by_window) {
    auto batch = model->embed_batch(window, texts);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->size(), texts.size());
    // The tolerance is ten times tighter than against the stored values, since here two paths
    // through the same model are compared and only rounding may differ.
    for (std::size_t i = 0; i < texts.size(); ++i)
      expect_close((*batch)[i], singles[window][i], 1e-5f);
  }
}

// The tiny-bert folder runs with both of its weight files against one expected.json, so the two
// formats have to load to the same model.
INSTANTIATE_TEST_SUITE_P(Fixtures, SentenceEmbeddingParity,
                         ::testing::Values(Folder{"tiny-bert", "model.safetensors"},
                                           Folder{"tiny-bert", "pytorch_model.bin"},
                                           Folder{"tiny-bert-prefixed", "pytorch_model.bin"},
                                           Folder{"tiny-bert-f16", "model.safetensors"}));

TEST(SentenceEmbedding, WindowsAndLimits) {
  const auto model = load("tiny-bert", "model.safetensors");
  ASSERT_TRUE(model);
  // Window 0 acts as 1: only [CLS] [SEP] remain, like the empty text.
  EXPECT_EQ(*model->embed_text(0, "hello world"), *model->embed_text(1, "hello world"));
  EXPECT_EQ(*model->embed_text(0, "hello world"), *model->embed_text(512, ""));
  // 4096 acts as 512, and a window past this model's 64 positions as 64: a long text is cut to
  // what the model takes, alone and in a batch.
  std::string long_text;
  // Seventy words are more than the 64 positions of the model, so truncation has to take place.
  for (int i = 0; i < 70; ++i) long_text += "fox ";
  const auto cut = model->embed_text(64, long_text);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  // 65 is the first window past the positions, 512 the upper cap, and 4096 lies beyond both.
  for (std::size_t window : {4096u, 512u, 65u}) {
    auto embedded = model->embed_text(window, long_text);
    ASSERT_TRUE(embedded.has_value()) << window << ": " << embedded.error().message();
    // Exact equality is right here, as the same cut tokens go through the same computation. The
    // batch below pads the short "fox" and gets a tolerance instead.
    EXPECT_EQ(*embedded, *cut) << window;
    auto batch = model->embed_batch(window, {long_text, "fox"});
    ASSERT_TRUE(batch.has_value()) << window << ": " << batch.error().message();
    expect_close(batch->front(), *cut, 1e-5f);
  }
  EXPECT_TRUE(model->embed_batch(8, {})->empty());
}

TEST(SentenceEmbedding, TrailingPaddingColumnsChangeNothing) {
  auto config = nlohmann::json::parse(std::ifstream(kModels / "tiny-bert" / "tokenizer.json"));
  // Fixed padding makes the tokenizer fill each text up to 48 tokens. The filler must be left out
  // of the result, which is then compared with the unpadded model.
  config["padding"] = {{"strategy", {{"Fixed", 48}}},
                       {"direction", "Right"},
                       {"pad_id", 0},
                       {"pad_type_id", 0},
                       {"pad_token", "[PAD]"}};
  char pattern[] = "/tmp/plovrek-pad-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  for (const char* f : {"config.json", "model.safetensors"})
    fs::copy(kModels / "tiny-bert" / f, dir / f);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // model reads it.
  std::ofstream(dir / "tokenizer.json") << config.dump();
  auto padded = EmbeddingModel::new_with_device(
      {dir / "model.safetensors", dir / "tokenizer.json", dir / "config.json", ModelFormat::Bert});
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  const auto plain = load("tiny-bert", "model.safetensors");
  expect_close(*(*padded)->embed_text(512, "hello world"), *plain->embed_text(512, "hello world"),
               1e-5f);
  fs::remove_all(dir);
}

TEST(SentenceEmbedding, TextWithoutTokensFailsInsteadOfANaNVector) {
  auto config = nlohmann::json::parse(std::ifstream(kModels / "tiny-bert" / "tokenizer.json"));
  // Without the post-processor no [CLS] and [SEP] are added, so an empty text gives no tokens at
  // all and there is nothing to average.
  config["post_processor"] = nullptr;
  char pattern[] = "/tmp/plovrek-bare-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  for (const char* f : {"config.json", "model.safetensors"})
    fs::copy(kModels / "tiny-bert" / f, dir / f);
  std::ofstream(dir / "tokenizer.json") << config.dump();
  auto bare = EmbeddingModel::new_with_device(
      {dir / "model.safetensors", dir / "tokenizer.json", dir / "config.json", ModelFormat::Bert});
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ((*bare)->embed_text(512, "").error().message(), "bert forward failed: empty input");
  // One empty text makes the whole batch call fail; embed_queries further down reports per text
  // instead.
  EXPECT_EQ((*bare)->embed_batch(512, {"hello", ""}).error().message(),
            "bert forward failed: empty input");
  EXPECT_TRUE((*bare)->embed_text(512, "hello").has_value());

  // Batched queries of several requests: the text the batch fails on fails alone, the others
  // get what they get alone.
  ModelState state(
      {dir / "model.safetensors", dir / "tokenizer.json", dir / "config.json", ModelFormat::Bert},
      "reference", 512, nullptr);
  const std::vector<std::string> queries{"hello", "", "the quick brown fox"};
  const auto outcomes = state.embed_queries(queries);
  ASSERT_EQ(outcomes.size(), queries.size());
  EXPECT_EQ(outcomes[1].error().message(), "bert forward failed: empty input");
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(outcomes[i].has_value()) << i;
    expect_close(*outcomes[i], *(*bare)->embed_text(512, queries[i]), 1e-5f);
  }
  fs::remove_all(dir);
}

TEST(SentenceEmbedding, ByteProfileWithoutEncoder) {
  // The path does not exist and loading still succeeds, because this format reads no file here.
  auto model = EmbeddingModel::new_with_device({"/nowhere/model.onnx", {}, {}, ModelFormat::Onnx});
  ASSERT_TRUE(model.has_value());
  EXPECT_FALSE((*model)->has_encoder());
  // Each byte is divided by 255 and the rest of the window is zero, so "A" with window 3 gives
  // 65/255, 0, 0.
  EXPECT_THAT(*(*model)->embed_text(3, "A"), ::testing::ElementsAre(65.0f / 255.0f, 0.0f, 0.0f));
  EXPECT_NEAR((*(*model)->embed_text(3, "A"))[0], 0.2549020f, 1e-7f);
  // The vector is as long as the window, with 0 raised to 1, so "AB" is cut to its first byte.
  // Unlike with the encoder, 4096 is not capped at 512.
  EXPECT_EQ((*model)->embed_text(0, "AB")->size(), 1u);
  EXPECT_EQ((*model)->embed_text(4096, "AB")->size(), 4096u);
  EXPECT_EQ(*(*model)->embed_batch(2, {"A", "BC"}),
            (std::vector<std::vector<float>>{{65.0f / 255, 0}, {66.0f / 255, 67.0f / 255}}));
  EXPECT_TRUE((*model)->embed_batch(2, {})->empty());
}

TEST(SentenceEmbedding, LoadFailuresNameTheirStep) {
  const ModelAssets good = assets_of("tiny-bert", "model.safetensors");
  struct Case {
    ModelAssets assets;
    std::string message;
  };
  // Each copy of the working set has one thing wrong, so the message can only come from the step
  // that handles it.
  ModelAssets no_config = good, no_tokenizer = good, missing_config = good, bad_weights = good,
              missing_tokenizer = good;
  no_config.config_path.reset();
  no_tokenizer.tokenizer_path.reset();
  missing_config.config_path = "/nowhere/config.json";
  missing_tokenizer.tokenizer_path = "/nowhere/tokenizer.json";
  bad_weights.model_path = kModels / ".." / "weights" / "offsets_overrun.safetensors";
  const Case cases[] = {
      {no_config, "config.json is required for embedding model"},
      {no_tokenizer, "tokenizer.json is required for embedding model"},
      {missing_config, "failed to read config.json: No such file or directory (os error 2)"},
      {missing_tokenizer, "failed to load tokenizer: failed to open /nowhere/tokenizer.json"},
      {bad_weights, "failed to load safetensors: tensor 'weight' data_offsets"},
  };
  for (const Case& c : cases) {
    auto model = EmbeddingModel::new_with_device(c.assets);
    ASSERT_FALSE(model.has_value()) << c.message;
    // Only the start is compared, because the safetensors message goes on with details after
    // data_offsets.
    EXPECT_THAT(model.error().message(), ::testing::StartsWith(c.message));
  }
  ModelAssets wrong_model = assets_of("tiny-bert-prefixed", "pytorch_model.bin");
  wrong_model.config_path = kModels / "tiny-bert-f16" / "config.json";  // fine: same shapes
  EXPECT_TRUE(EmbeddingModel::new_with_device(wrong_model).has_value());
}

TEST(SentenceEmbedding, NormalizeAndCosine) {
  // Two rows of width 2. The row (3, 4) has length 5 and becomes (0.6, 0.8); the zero row is
  // divided by its zero length and becomes NaN, so callers must keep such rows out.
  std::vector<float> rows{3, 4, 0, 0};
  normalize_l2(rows, 2);
  EXPECT_FLOAT_EQ(rows[0], 0.6f);
  EXPECT_FLOAT_EQ(rows[1], 0.8f);
  EXPECT_TRUE(std::isnan(rows[2]));
  const std::vector<float> a{1, 2, 3}, minus{-1, -2, -3}, five{1, 2, 3, 4, 5};
  EXPECT_NEAR(cosine_similarity(a, a), 1.0f, 1e-6f);
  EXPECT_NEAR(cosine_similarity(a, minus), -1.0f, 1e-6f);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
  // With unequal lengths the dot product covers the shared part, 1 + 4 + 9 = 14, while each norm
  // uses its full vector: 14 for the short one and 1 + 4 + 9 + 16 + 25 = 55 for the long one.
  EXPECT_NEAR(cosine_similarity(a, five), 14.0f / (std::sqrt(14.0f) * std::sqrt(55.0f)), 1e-6f);
  // A zero vector yields 0 here and not NaN, unlike in normalize_l2.
  EXPECT_EQ(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 1}), 0.0f);
}

}  // namespace
}  // namespace plovrek::signals::embedding
