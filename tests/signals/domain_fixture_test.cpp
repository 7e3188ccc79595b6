// The committed domain classifier fixture against the reference outputs of its generator
// (plain torch in float64 over the same float32 weights): token ids, logits, probabilities and
// the arg-max, from either weight file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "signals/category_mapping.hpp"
#include "signals/classifier.hpp"
#include "tests/signals/json_file.hpp"

namespace plovrek::signals {
namespace {

namespace fs = std::filesystem;
using testing::read_json;

// Built from the source directory set at compile time, so the tests run from any working
// directory.
const fs::path kFixture = fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/models/domain-bert";
constexpr double kTolerance = 1e-4;

// Only the model is loaded from dir. The expected values and the label count come from kFixture,
// so both weight files are held to the same reference.
void expect_matches_reference(const fs::path& dir) {
  const auto expected = read_json(kFixture / "expected.json");
  const std::size_t labels =
      read_json(kFixture / "category_mapping.json")["idx_to_category"].size();
  ASSERT_EQ(labels, 4u);
  auto model = ClassifierModel::new_with_device(dir, labels);
  ASSERT_TRUE(model) << model.error().to_string();

  for (const auto& c : expected["cases"]) {
    const auto text = c["text"].get<std::string>();
    // One case fills the token limit, so the trace shows only the first 40 bytes.
    SCOPED_TRACE(text.substr(0, 40));
    auto out = (*model)->run(text);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->ids, c["ids"].get<std::vector<std::uint32_t>>());
    // Both sizes are asserted first because the loop below indexes the vectors without a check.
    ASSERT_EQ(out->logits.size(), labels);
    ASSERT_EQ(out->probabilities.size(), labels);
    for (std::size_t i = 0; i < labels; ++i) {
      EXPECT_NEAR(out->logits[i], c["logits"][i].get<double>(), kTolerance) << "logit " << i;
      EXPECT_NEAR(out->probabilities[i], c["probabilities"][i].get<double>(), kTolerance)
          << "probability " << i;
    }
    EXPECT_EQ(out->class_index, c["class_index"].get<std::int32_t>());
  }
}

// Checks the fixture data and not the model, so that a regenerated fixture cannot silently lose an
// edge case. The empty text has just 2 ids, the start and end tokens, and the long one reaches
// kMaxTokens.
TEST(DomainFixture, CasesCoverTheEdges) {
  const auto cases = read_json(kFixture / "expected.json")["cases"];
  bool empty = false, long_text = false, non_ascii = false;
  for (const auto& c : cases) {
    const auto text = c["text"].get<std::string>();
    const auto ids = c["ids"].get<std::vector<std::uint32_t>>();
    empty = empty || (text.empty() && ids.size() == 2);
    long_text = long_text || ids.size() == ClassifierModel::kMaxTokens;
    // Plain char may be signed, which would make bytes of 0x80 and above negative; unsigned char
    // keeps the comparison correct.
    for (unsigned char ch : text) non_ascii = non_ascii || ch >= 0x80;
  }
  EXPECT_TRUE(empty && long_text && non_ascii);
  // The two short texts the serve checks route on win different categories.
  EXPECT_NE(cases[0]["class_index"], cases[1]["class_index"]);
}

TEST(DomainFixture, SafetensorsMatchTheReference) { expect_matches_reference(kFixture); }

// Texts of mixed lengths in one batch, in an order of their own: each gets its lone run's output.
TEST(DomainFixture, ABatchOfMixedLengthsGivesEachTextItsLoneOutput) {
  auto model = ClassifierModel::new_with_device(kFixture, 4);
  ASSERT_TRUE(model) << model.error().to_string();
  std::vector<std::string> texts;
  const auto expected = read_json(kFixture / "expected.json");
  for (const auto& c : expected["cases"]) {
    texts.push_back(c["text"].get<std::string>());
  }
  // Adds a duplicate and reverses the order, so results that came back in another order or lost
  // the repeated text would not line up with texts.
  texts.push_back(texts.front());
  std::reverse(texts.begin(), texts.end());
  const auto batch = (*model)->run_batch(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE(texts[t].substr(0, 40));
    const auto alone = (*model)->run(texts[t]);
    ASSERT_TRUE(alone && batch[t]);
    EXPECT_EQ(batch[t]->ids, alone->ids);
    ASSERT_EQ(batch[t]->logits.size(), alone->logits.size());
    for (std::size_t i = 0; i < alone->logits.size(); ++i) {
      // Both sides come from the same model, so the tolerance is ten times tighter than against
      // the float64 reference.
      EXPECT_NEAR(batch[t]->logits[i], alone->logits[i], 1e-5) << "logit " << i;
      EXPECT_NEAR(batch[t]->probabilities[i], alone->probabilities[i], 1e-5) << i;
    }
    EXPECT_EQ(batch[t]->class_index, alone->class_index);
  }
}

TEST(DomainFixture, PytorchCheckpointAloneMatchesTheReference) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  const fs::path dir =
      fs::temp_directory_path() / ("plovrek-domain-bin-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(kFixture)) {
    // Leaving out this one file forces the loader to use the other weight file.
    if (entry.path().filename() != "model.safetensors")
      fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  // A failed ASSERT inside the helper returns only from the helper, so the directory is still
  // removed afterwards.
  expect_matches_reference(dir);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plovrek::signals
