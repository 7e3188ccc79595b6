/*
 * Tests classification from the bottom up: picking the largest probability, running a loaded model
 * on text, and the state that loads a model on first use and turns the class index into a label.
 * ClassifierDir supplies folders whose logits are known in advance. ClassifierModelState accepts
 * its loader and its clock as functions, so tests can count loads, move time by hand or make a
 * load throw.
 */
#include "signals/classifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "signals/nn/open_weights.hpp"
#include "signals/nn/sequence_head.hpp"
#include "tests/signals/classifier_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::signals {
namespace {

namespace fs = std::filesystem;
using testing::ClassifierDir;

// A later value wins unless the best so far is strictly greater, and no such comparison with NaN
// is true. In {0.9, NaN, 0.05} the NaN replaces 0.9 and 0.05 then replaces the NaN, giving index
// 2.
TEST(ClassifierArgMax, TiesGoLaterAndNanReplaces) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> p;
    std::size_t index;
  };
  const Case cases[] = {
      {{0.1f, 0.7f, 0.2f}, 1}, {{0.4f, 0.4f, 0.2f}, 1}, {{0.5f, 0.2f, 0.5f}, 2},
      {{0.9f, nan, 0.05f}, 2}, {{0.2f, 0.8f, nan}, 2},  {{1.0f}, 0},
  };
  for (const Case& c : cases) {
    auto best = nn::arg_max(c.p);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->first, c.index);
  }
  EXPECT_FALSE(nn::arg_max(std::vector<float>{}).has_value());
}

TEST(ClassifierModel, HeadOverEncoderGivesTheExpectedLogits) {
  // A zero pooler weight makes the pooled vector tanh(bias) whatever the encoder says, so the
  // logits are known in closed form and show the prefixes and the head wiring.
  ClassifierDir dir("head", 4);
  auto model = ClassifierModel::new_with_device(dir.path(), 4);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  for (const char* text : {"", "hello world", "Grüße 世界"}) {
    auto out = (*model)->run(text);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->logits.size(), 4u);
    const auto expected = dir.expected_logits();
    double sum = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(out->logits[i], expected[i], 1e-5) << text << " " << i;
      sum += out->probabilities[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_EQ(out->class_index, dir.best_index());
    EXPECT_EQ(out->ids.front(), 2u);  // [CLS]
    EXPECT_EQ(out->ids.back(), 3u);   // [SEP]
  }
  // An empty text still yields the two special tokens.
  EXPECT_EQ((*model)->run("")->ids.size(), 2u);
}

TEST(ClassifierModel, LongTextIsTruncatedToWhatTheModelTakes) {
  std::string text;
  // 1440 words give at least that many tokens, well past each limit below.
  for (int i = 0; i < 720; ++i) text += "hello world ";
  // At most 512 tokens, special tokens included, and no more than the model's positions.
  for (std::size_t positions : {512u, 1024u, 100u}) {
    ClassifierDir dir("long" + std::to_string(positions), 4, positions);
    auto model = ClassifierModel::new_with_device(dir.path(), 4);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    auto out = (*model)->run(text);
    ASSERT_TRUE(out.has_value()) << positions << ": " << out.error().to_string();
    EXPECT_EQ(out->ids.size(), std::min<std::size_t>(positions, 512)) << positions;
    // Truncation takes tokens from the text and keeps the closing [SEP].
    EXPECT_EQ(out->ids.back(), 3u);
  }
}

TEST(ClassifierModel, PrefersSafetensorsAndReportsLoadSteps) {
  ClassifierDir dir("both", 4);
  // This file cannot be loaded, so success shows that the safetensors file next to it was chosen.
  std::ofstream(dir.path() / "pytorch_model.bin") << "not a checkpoint";
  EXPECT_TRUE(ClassifierModel::new_with_device(dir.path(), 4).has_value());

  auto wrong = ClassifierModel::new_with_device(dir.path(), 5);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("failed to load classifier head: shape mismatch"))
      << wrong.error().message();

  // From here on each step removes a file that is read earlier than the one already broken, and
  // its error takes over. This pins the loading order: config, tokenizer, weights.
  fs::remove(dir.path() / "model.safetensors");
  auto bin = ClassifierModel::new_with_device(dir.path(), 4);
  ASSERT_FALSE(bin.has_value());
  EXPECT_TRUE(bin.error().message().starts_with("failed to load pytorch weights: "));

  fs::remove(dir.path() / "tokenizer.json");
  auto no_tokenizer = ClassifierModel::new_with_device(dir.path(), 4);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_TRUE(no_tokenizer.error().message().starts_with("failed to load tokenizer: "));

  fs::remove(dir.path() / "config.json");
  auto no_config = ClassifierModel::new_with_device(dir.path(), 4);
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().message(),
            "failed to read config.json: No such file or directory (os error 2)");
}

// The size of category_to_idx sets the label count a state asks its loader for; idx_to_category
// supplies the label afterwards.
CategoryMapping mapping_of(std::size_t n, bool with_names = true) {
  CategoryMapping mapping;
  for (std::size_t i = 0; i < n; ++i) {
    mapping.category_to_idx["c" + std::to_string(i)] = static_cast<std::uint32_t>(i);
    if (with_names) mapping.idx_to_category[std::to_string(i)] = "c" + std::to_string(i);
  }
  return mapping;
}

// The mapping has five categories and the head four rows, so the first load fails. The error is
// kept: after 59 seconds the same one comes back without a load, and after 61 the folder is read
// again.
TEST(ClassifierModelState, FailedLoadIsRetriedAfterAMinute) {
  ClassifierDir dir("retry", 4);
  std::atomic<int> loads{0};
  // The clock lambda reads this by reference, so advancing it moves the state's time without
  // sleeping.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ClassifierModelState state(
      dir.path(), mapping_of(5), "mapping.json",
      [&](const fs::path& path, std::size_t labels) {
        ++loads;
        return ClassifierModel::new_with_device(path, labels);
      },
      [&] { return now; });
  // The capture must exist before the first classify, which logs the warning.
  plovrek::testing::LogCapture log;
  auto first = state.classify("hello");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("failed to load classifier head: "));
  // The warning names the folder it failed to load, as a field that outlives the load.
  const auto events = log.events();
  const auto warning = std::ranges::find_if(events, [](const utils::log::Event& e) {
    return e.message.starts_with("failed to load classifier model: ");
  });
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->fields, (utils::log::Fields{{"model_dir", dir.path().string()}}));
  EXPECT_EQ(first.error().kind(), SignalEvaluationError::Kind::Inference);
  now += std::chrono::seconds(59);
  EXPECT_EQ(state.classify("hello").error(), first.error());
  EXPECT_EQ(loads.load(), 1);

  // The head is rewritten to five rows before the wait is over, so the next load can succeed.
  dir.write_weights(5);
  now += std::chrono::seconds(2);
  auto second = state.classify("hello");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(loads.load(), 2);
  // classify leaves the probabilities out of its result.
  EXPECT_TRUE(second->probabilities.empty());
  EXPECT_EQ(second->label, "c" + std::to_string(second->class_index));
}

// Eight threads may arrive before a model exists; one of them loads it and all eight still get a
// result. The counters are atomic because the threads share them.
TEST(ClassifierModelState, ConcurrentFirstCallsLoadOnce) {
  ClassifierDir dir("concurrent", 4);
  std::atomic<int> loads{0};
  ClassifierModelState state(dir.path(), mapping_of(4), "mapping.json",
                             [&](const fs::path& path, std::size_t labels) {
                               ++loads;
                               return ClassifierModel::new_with_device(path, labels);
                             });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (state.classify("hello world")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(ok.load(), 8);
}

// A loader that throws is treated differently from one that returns an error: the exception does
// not reach the caller, and all three calls report the lock error although the loader ran once.
TEST(ClassifierModelState, ThrowingLoadPoisonsTheSlot) {
  int calls = 0;
  ClassifierModelState state(
      "/nonexistent", mapping_of(2), "m",
      [&](const fs::path&,
          std::size_t) -> ClassifierResult<std::shared_ptr<const ClassifierModel>> {
        ++calls;
        throw std::runtime_error("boom");
      });
  for (int i = 0; i < 3; ++i) {
    auto result = state.classify("x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "inference: failed to acquire classifier model lock");
  }
  EXPECT_EQ(calls, 1);
}

TEST(ClassifierModelState, MissingMappingIndexFails) {
  ClassifierDir dir("missing-index", 4);
  // The load succeeds with four labels, but idx_to_category is empty, so the winning index has no
  // name to return.
  ClassifierModelState state(dir.path(), mapping_of(4, false), "m");
  auto result = state.classify("hello");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().message(),
      fmt::format("category mapping missing index {} (total categories: 4)", dir.best_index()));
}

}  // namespace
}  // namespace plovrek::signals
