/*
 * Checks the state object that loads an embedding model on first use, shares it through a slot,
 * holds back retries after a failure and keeps the embedding of a reference text. Loader and clock
 * are passed in, so the tests can count loads and move time by hand. The models used have no
 * encoder and derive vectors from the bytes of the text, which allows expected values to be
 * written out directly.
 */
#include "signals/embedding/model_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/log_capture.hpp"

namespace plovrek::signals::embedding {
namespace {

using namespace std::chrono_literals;

// The file does not have to exist, because an Onnx model is built without reading it.
const ModelAssets kOnnx{"/models/test.onnx", std::nullopt, std::nullopt, ModelFormat::Onnx};

// A loader that counts its calls and builds the encoder-less model.
struct CountingLoader {
  // Shared, so that copies of the loader add to one count, and atomic because several threads may
  // load at once.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::chrono::milliseconds delay{0};
  // Captures by value: the loader may outlive this object, but delay has to be set before the call
  // to have an effect.
  ModelState::Loader loader() const {
    return [calls = calls, delay = delay](ModelAssets assets) {
      ++*calls;
      std::this_thread::sleep_for(delay);
      return EmbeddingModel::new_with_device(std::move(assets));
    };
  }
};

TEST(ModelState, StatesSharingASlotLoadOnce) {
  CountingLoader counting;
  auto slot = std::make_shared<SharedModelSlot>();
  ModelState first(kOnnx, "ref", 4, slot, counting.loader());
  ModelState second(kOnnx, "ref", 4, slot, counting.loader());
  auto a = first.ensure_model();
  auto b = second.ensure_model();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(*counting.calls, 1);
  EXPECT_EQ(first.ensure_model()->get(), a->get());
  EXPECT_EQ(*counting.calls, 1);
}

TEST(ModelState, ConcurrentFirstUsesGetOneModel) {
  CountingLoader counting;
  // The pause keeps the first load running while the other threads arrive.
  counting.delay = 20ms;
  ModelState state(kOnnx, "ref", 4, std::make_shared<SharedModelSlot>(), counting.loader());
  std::vector<const EmbeddingModel*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector that is never resized, so no lock is
    // needed.
    threads.emplace_back([&, i] { seen[i] = state.ensure_model()->get(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* model : seen) EXPECT_EQ(model, seen[0]);
  EXPECT_EQ(state.ensure_model()->get(), seen[0]);
  // Threads may race into the loader, so more than one call is allowed; what counts is that all
  // callers end up with the same model.
  EXPECT_GE(*counting.calls, 1);
}

TEST(ModelState, FailedLoadIsRetriedOnlyAfterTheBackOff) {
  int calls = 0;
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  ModelState::Loader failing =
      [&](ModelAssets) -> InferenceResult<std::shared_ptr<const EmbeddingModel>> {
    ++calls;
    return std::unexpected(inference_error("failed to load tokenizer: boom"));
  };
  // The clock lambda reads now by reference, so each += below moves the state's time.
  ModelState state(kOnnx, "ref", 4, nullptr, failing, [&] { return now; });
  plovrek::testing::LogCapture logs;
  auto first = state.ensure_model();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "failed to load tokenizer: boom");
  // 30 seconds after the failure the stored error is returned without a load. At 61 seconds the
  // load is tried again, and that new failure starts the wait afresh.
  now += 30s;
  EXPECT_EQ(state.embed_text("x").error().message(), "failed to load tokenizer: boom");
  EXPECT_EQ(calls, 1);
  now += 31s;
  EXPECT_FALSE(state.embed_batch({"x"}).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(state.ensure_model().has_value());
  EXPECT_EQ(calls, 2);
  int warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.level == utils::log::Level::Warn && e.message.find("boom") != std::string::npos)
      ++warnings;
  }
  // Four calls failed, but only the two that ran the loader logged a warning.
  EXPECT_EQ(warnings, 2);
}

TEST(ModelState, ReferenceEmbeddingIsComputedOnceAndSimilarityUsesIt) {
  ModelState state(kOnnx, "AB", 3, std::make_shared<SharedModelSlot>());
  auto model = state.ensure_model();
  ASSERT_TRUE(model.has_value());
  // 'A' is byte 65 and 'B' is 66, each divided by 255, and the third place of the window is filled
  // with zero.
  EXPECT_THAT(*state.ensure_reference_embedding(*model),
              ::testing::ElementsAre(65.0f / 255, 66.0f / 255, 0.0f));
  auto similar = state.embed_for_similarity("A");
  ASSERT_TRUE(similar.has_value());
  const auto& [query, reference, path] = *similar;
  EXPECT_THAT(query, ::testing::ElementsAre(65.0f / 255, 0.0f, 0.0f));
  EXPECT_EQ(reference, *state.ensure_reference_embedding(*model));
  EXPECT_EQ(path, "/models/test.onnx");
  EXPECT_EQ(state.embed_text("hello")->size(), 3u);
  // A window of 0 is raised to 1, so a vector has at least one element.
  ModelState zero(kOnnx, "r", 0, nullptr);
  EXPECT_EQ(zero.context_window(), 1u);
}

}  // namespace
}  // namespace plovrek::signals::embedding
