#include "signals/sequence_classifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "signals/fact_check_classifier.hpp"
#include "signals/user_feedback_classifier.hpp"
#include "tests/signals/json_file.hpp"
#include "tests/signals/safetensors_writer.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::signals {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_json;

fs::path fixture(const std::string& name) {
  return fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/models" / name;
}

// A copy of a fixture folder in a temporary directory.
class ModelCopy {
 public:
  ModelCopy(const std::string& fixture_name, const std::string& tag)
      : dir_(fs::temp_directory_path() /
             ("plovrek-seqcls-" + tag + "-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::copy(fixture(fixture_name), dir_, fs::copy_options::recursive);
  }
  ~ModelCopy() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& path() const { return dir_; }
  void write_config(const json& config) const { std::ofstream(dir_ / "config.json") << config; }
  json config() const { return read_json(dir_ / "config.json"); }

 private:
  fs::path dir_;
};

void expect_parity(const SequenceClassifierModel& model, const fs::path& expected_file) {
  const json expected = read_json(expected_file);
  ASSERT_FALSE(expected["cases"].empty());
  for (const auto& c : expected["cases"]) {
    const std::string text = c["text"];
    auto out = model.run(text);
    ASSERT_TRUE(out.has_value()) << text << ": " << out.error().to_string();
    EXPECT_EQ(out->ids, c["ids"].get<std::vector<std::uint32_t>>()) << text;
    const auto logits = c["logits"].get<std::vector<double>>();
    const auto probabilities = c["probabilities"].get<std::vector<double>>();
    ASSERT_EQ(out->logits.size(), logits.size()) << text;
    for (std::size_t i = 0; i < logits.size(); ++i) {
      EXPECT_NEAR(out->logits[i], logits[i], 1e-4) << text << " logit " << i;
      EXPECT_NEAR(out->probabilities[i], probabilities[i], 1e-4) << text << " p " << i;
    }
    EXPECT_EQ(out->class_index, c["class_index"].get<int>()) << text;
  }
  // All the cases in one batch, with a repeat, in an order of their own: each gets its lone
  // run's output.
  std::vector<std::string> texts;
  for (const auto& c : expected["cases"]) texts.push_back(c["text"]);
  texts.push_back(texts.front());
  std::reverse(texts.begin(), texts.end());
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto batch = model.run_batch(views);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const auto alone = model.run(texts[t]);
    ASSERT_TRUE(alone && batch[t]) << texts[t];
    EXPECT_EQ(batch[t]->ids, alone->ids) << texts[t];
    ASSERT_EQ(batch[t]->logits.size(), alone->logits.size()) << texts[t];
    for (std::size_t i = 0; i < alone->logits.size(); ++i) {
      EXPECT_NEAR(batch[t]->logits[i], alone->logits[i], 1e-5) << texts[t] << " logit " << i;
      EXPECT_NEAR(batch[t]->probabilities[i], alone->probabilities[i], 1e-5) << texts[t];
    }
    EXPECT_EQ(batch[t]->class_index, alone->class_index) << texts[t];
  }
}

TEST(SequenceClassifierModel, FixturesMatchTheReferenceForward) {
  struct Case {
    const char* folder;
    const SequenceClassifierSpec* spec;
    bool modernbert;
  };
  const Case cases[] = {
      {"fact-check-bert-l1", &kFactCheckSpec, false},
      {"fact-check-bert-l2", &kFactCheckSpec, false},
      {"fact-check-bert-l3", &kFactCheckSpec, false},
      {"fact-check-modernbert", &kFactCheckSpec, true},
      {"feedback-bert", &kUserFeedbackSpec, false},
      {"feedback-modernbert", &kUserFeedbackSpec, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto model = SequenceClassifierModel::load(fixture(c.folder), *c.spec);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    EXPECT_EQ((*model)->is_modernbert(), c.modernbert);
    expect_parity(**model, fixture(c.folder) / "expected.json");
  }
  // The same ModernBERT model through the PyTorch checkpoint alone.
  ModelCopy bin_only("fact-check-modernbert", "bin");
  fs::remove(bin_only.path() / "model.safetensors");
  auto model = SequenceClassifierModel::load(bin_only.path(), kFactCheckSpec);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  expect_parity(**model, bin_only.path() / "expected.json");
}

TEST(SequenceClassifierModel, ArchitectureTests) {
  struct Case {
    json config;
    bool fact_check;
    bool user_feedback;
  };
  const Case cases[] = {
      {{{"model_type", "modernbert"}}, true, true},
      {{{"model_type", "ModernBert"}}, true, false},
      {{{"model_type", "modern_bert"}}, false, true},
      {{{"model_type", "my-modernbert-v2"}}, false, true},
      {{{"architectures", {"ModernBertForSequenceClassification"}}}, true, false},
      {{{"architectures", {1, "xMODERNBERTx"}}}, true, false},
      {{{"model_type", "bert"}, {"global_rope_theta", 160000.0}}, true, false},
      {{{"model_type", "bert"}, {"local_attention", 128}}, true, false},
      {{{"model_type", 7}, {"global_attn_every_n_layers", 3}}, true, false},
      {{{"model_type", "bert"}, {"architectures", {"BertForSequenceClassification"}}},
       false,
       false},
      {json::array({"modernbert"}), false, false},
      {json("modernbert"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_fact_check_modernbert(c.config), c.fact_check) << c.config.dump();
    EXPECT_EQ(is_user_feedback_modernbert(c.config), c.user_feedback) << c.config.dump();
  }
}

TEST(SequenceClassifierModel, LabelOrderTable) {
  using V = std::vector<std::uint32_t>;
  struct Case {
    json config;
    std::optional<V> order;
  };
  const Case cases[] = {
      {{{"id2label",
         {{"0", "Satisfied"},
          {"1", "NEED_CLARIFICATION"},
          {"2", "want_different"},
          {"3", "wrong_answer"}}}},
       V{0, 1, 2, 3}},
      {{{"id2label",
         {{"0", "Wrong_Answer"},
          {"1", "satisfied"},
          {"2", "NEED_CLARIFICATION"},
          {"3", "want_different"}}}},
       V{3, 0, 1, 2}},
      {{{"id2label",
         {{"1", "satisfied"},
          {"2", "need_clarification"},
          {"3", "want_different"},
          {"4", "wrong_answer"}}}},
       std::nullopt},
      {{{"id2label", {{"0", "satisfied"}, {"1", "angry"}}}}, std::nullopt},
      {{{"id2label", {{"0", "satisfied"}, {"1", 3}}}}, std::nullopt},
      {{{"id2label", json::object()}}, V{}},
      {{{"id2label", {"satisfied"}}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(build_label_order(c.config), c.order) << c.config.dump();
}

TEST(SequenceClassifierModel, FactCheckBertLayoutsAndMessages) {
  // Candidate 3 is tried last, so its failure is the one reported.
  ModelCopy none("fact-check-bert-l1", "none");
  auto tensors = testing::read_float_tensors(none.path() / "model.safetensors");
  tensors.erase("classifier.weight");
  testing::write_safetensors(none.path() / "model.safetensors", tensors);
  auto failed = SequenceClassifierModel::load(none.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to load bert model (prefix 'model.bert'): cannot find tensor "
            "model.bert.embeddings.word_embeddings.weight");

  ModelCopy l3("fact-check-bert-l3", "l3");
  tensors = testing::read_float_tensors(l3.path() / "model.safetensors");
  tensors.erase("model.classifier.bias");
  testing::write_safetensors(l3.path() / "model.safetensors", tensors);
  failed = SequenceClassifierModel::load(l3.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to load classifier head (prefix 'model.classifier'): cannot find tensor "
            "model.classifier.bias");

  tensors = testing::read_float_tensors(l3.path() / "model.safetensors");
  tensors.erase("model.bert.pooler.dense.bias");
  testing::write_safetensors(l3.path() / "model.safetensors", tensors);
  failed = SequenceClassifierModel::load(l3.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to load pooler (prefix 'model.bert.pooler.dense'): cannot find tensor "
            "model.bert.pooler.dense.bias");

  // The user feedback has one layout at the root: a checkpoint under "bert." does not load.
  ModelCopy feedback("feedback-bert", "under-bert");
  tensors = testing::read_float_tensors(feedback.path() / "model.safetensors");
  testing::FloatTensors moved;
  for (auto& [name, tensor] : tensors) {
    moved[name.starts_with("classifier.") ? name : "bert." + name] = std::move(tensor);
  }
  testing::write_safetensors(feedback.path() / "model.safetensors", moved);
  failed = SequenceClassifierModel::load(feedback.path(), kUserFeedbackSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to load bert model: cannot find tensor embeddings.word_embeddings.weight");
}

TEST(SequenceClassifierModel, LoadStepMessages) {
  ModelCopy copy("fact-check-bert-l2", "steps");
  struct Case {
    json config;
    const SequenceClassifierSpec* spec;
    const char* message;
  };
  const Case cases[] = {
      {json::array({1, 2}), &kFactCheckSpec, "config.json is not a JSON object"},
      {json::array({1, 2}), &kUserFeedbackSpec,
       "failed to parse bert config: config is not a JSON object"},
      {{{"model_type", "bert"}},
       &kFactCheckSpec,
       "failed to parse config.json: missing field `vocab_size`"},
      {{{"model_type", "bert"}, {"global_rope_theta", 1.0}},
       &kFactCheckSpec,
       "failed to parse ModernBERT config: missing field `vocab_size`"},
      {{{"model_type", "modernbert"}, {"vocab_size", "x"}},
       &kUserFeedbackSpec,
       "failed to parse modernbert config: field `vocab_size` must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    copy.write_config(c.config);
    auto failed = SequenceClassifierModel::load(copy.path(), *c.spec);
    ASSERT_FALSE(failed.has_value()) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
  }

  std::ofstream(copy.path() / "config.json") << "{";
  auto failed = SequenceClassifierModel::load(copy.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to parse config.json: "));

  ModelCopy files("fact-check-bert-l2", "files");
  fs::remove(files.path() / "model.safetensors");
  failed = SequenceClassifierModel::load(files.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to load pytorch weights: "));
  fs::remove(files.path() / "tokenizer.json");
  failed = SequenceClassifierModel::load(files.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to load tokenizer: "));
  fs::remove(files.path() / "config.json");
  failed = SequenceClassifierModel::load(files.path(), kUserFeedbackSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to read config.json: "));
}

TEST(SequenceClassifierModel, ModernBertClassifierConfigFallback) {
  const json base = read_json(fixture("fact-check-modernbert") / "config.json");
  auto config = load_modernbert_config_with_fallback(base, kFactCheckSpec);
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->classifier.has_value());
  EXPECT_EQ(config->classifier->id2label.size(), 2u);
  EXPECT_EQ(config->classifier->label2id.at("NO_FACT_CHECK_NEEDED"), "0");
  EXPECT_EQ(config->classifier->label2id.at("FACT_CHECK_NEEDED"), "1");
  EXPECT_EQ(config->classifier->pooling, nn::Pooling::Cls);

  json mean = base;
  mean["classifier_pooling"] = "MEAN";
  mean["id2label"]["2"] = 5;  // not a string: skipped
  mean["label2id"] = {{"a", "x"}, {"b", "\"q\""}};
  config = load_modernbert_config_with_fallback(mean, kFactCheckSpec);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->classifier->pooling, nn::Pooling::Mean);
  EXPECT_EQ(config->classifier->id2label.size(), 2u);
  EXPECT_EQ(config->classifier->label2id.at("a"), "x");
  // The JSON text "\"q\"" loses only its outer quote characters.
  EXPECT_EQ(config->classifier->label2id.at("b"), "\\\"q\\");

  json bare = base;
  bare.erase("id2label");
  config = load_modernbert_config_with_fallback(bare, kFactCheckSpec);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->classifier.has_value());
  config = load_modernbert_config_with_fallback(bare, kUserFeedbackSpec);
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->classifier.has_value());
  const std::map<std::string, std::string> labels = {{"0", "satisfied"},
                                                     {"1", "need_clarification"},
                                                     {"2", "want_different"},
                                                     {"3", "wrong_answer"}};
  EXPECT_EQ(config->classifier->id2label, labels);
  EXPECT_EQ(config->classifier->label2id.at("wrong_answer"), "3");
}

TEST(SequenceClassifierModel, LongTextIsCutToTheEncodersPositions) {
  // This BERT has 128 positions: a longer text is cut to them (special tokens included) from its
  // beginning, so what follows the cut changes nothing.
  auto model = SequenceClassifierModel::load(fixture("fact-check-bert-l1"), kFactCheckSpec);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  std::string text;
  for (int i = 0; i < 300; ++i) text += "is it true ";
  auto out = (*model)->run(text);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->ids.size(), 128u);
  auto longer = (*model)->run(text + "that the moon is made of cheese");
  ASSERT_TRUE(longer.has_value()) << longer.error().to_string();
  EXPECT_EQ(longer->logits, out->logits);
}

TEST(SequenceClassifierModel, ModernBertWrongClassCountAndMissingClassifier) {
  ModelCopy three("fact-check-modernbert", "three");
  fs::remove(three.path() / "pytorch_model.bin");
  json config = three.config();
  config["id2label"]["2"] = "MAYBE";
  three.write_config(config);
  auto tensors = testing::read_float_tensors(three.path() / "model.safetensors");
  auto& weight = tensors["classifier.weight"];
  const std::size_t hidden = weight.shape[1];
  weight.shape[0] = 3;
  weight.values.resize(3 * hidden, 0.25f);
  tensors["classifier.bias"] = {{3}, {0.0f, 0.1f, 0.2f}};
  testing::write_safetensors(three.path() / "model.safetensors", tensors);
  FactCheckClassifierModelState state(three.path(), 0.7f);
  for (int i = 0; i < 2; ++i) {
    auto result = state.classify("is this true");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "expected 2 classes, got 3");
  }

  tensors.erase("classifier.weight");
  testing::write_safetensors(three.path() / "model.safetensors", tensors);
  auto failed = SequenceClassifierModel::load(three.path(), kFactCheckSpec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to load modernbert model (prefix ''): "))
      << failed.error().message();
}

TEST(SequenceClassifierRules, FactCheckDecision) {
  struct Case {
    std::uint32_t index;
    float p;
    float threshold;
    bool needed;
    float confidence;
  };
  const Case cases[] = {
      {1, 0.9f, 0.7f, true, 0.9f}, {1, 0.6f, 0.7f, false, 0.4f}, {0, 0.55f, 0.7f, false, 0.55f},
      {1, 0.7f, 0.7f, true, 0.7f}, {0, 0.9f, 0.7f, false, 0.9f}, {1, 0.5f, 0.7f, false, 0.5f},
      {1, 1.2f, 0.7f, true, 1.0f}, {3, 0.8f, 0.7f, false, 0.8f},
  };
  for (const Case& c : cases) {
    const auto result = decide_fact_check(c.index, c.p, c.threshold);
    EXPECT_EQ(result.needs_fact_check, c.needed) << c.index << " " << c.p;
    EXPECT_NEAR(result.confidence, c.confidence, 1e-6) << c.index << " " << c.p;
  }
  EXPECT_EQ(decide_fact_check(1, 0.9f, 0.7f).label(), "FACT_CHECK_NEEDED");
  EXPECT_EQ(decide_fact_check(0, 0.9f, 0.7f).label(), "NO_FACT_CHECK_NEEDED");
  // Equal probabilities pick class 1 (the later index), which then misses the threshold.
  const std::vector<float> tie = {0.5f, 0.5f};
  const auto best = nn::arg_max(tie);
  EXPECT_EQ(best->first, 1u);
  const auto result = decide_fact_check(static_cast<std::uint32_t>(best->first), 0.5f, 0.7f);
  EXPECT_FALSE(result.needs_fact_check);
  EXPECT_FLOAT_EQ(result.confidence, 0.5f);
}

TEST(SequenceClassifierRules, UserFeedbackDecision) {
  using K = UserFeedbackKind;
  using V = std::vector<std::uint32_t>;
  struct Case {
    std::uint32_t index;
    float p;
    std::optional<V> order;
    K kind;
    float confidence;
  };
  const Case cases[] = {
      {3, 0.8f, std::nullopt, K::WrongAnswer, 0.8f},
      {3, 0.5f, std::nullopt, K::Satisfied, 0.5f},
      {0, 0.4f, std::nullopt, K::Satisfied, 0.4f},
      {1, 0.7f, std::nullopt, K::NeedClarification, 0.7f},
      {1, 0.6f, std::nullopt, K::Satisfied, 0.4f},
      {0, 0.9f, V{3, 0, 1, 2}, K::WrongAnswer, 0.9f},
      {1, 0.9f, V{3, 0, 1, 2}, K::Satisfied, 0.9f},
      {1, 0.3f, V{3, 0, 1, 2}, K::Satisfied, 0.3f},
      {0, 0.3f, V{3, 0, 1, 2}, K::Satisfied, 0.7f},
      {2, 0.9f, V{3, 0}, K::WantDifferent, 0.9f},  // past the list: the index itself
      {7, 0.9f, std::nullopt, K::Satisfied, 0.9f},
      {2, 1.5f, std::nullopt, K::WantDifferent, 1.0f},
  };
  for (const Case& c : cases) {
    const auto result = decide_user_feedback(c.index, c.p, 0.7f, c.order);
    EXPECT_EQ(result.kind, c.kind) << c.index << " " << c.p;
    EXPECT_NEAR(result.confidence, c.confidence, 1e-6) << c.index << " " << c.p;
  }
  EXPECT_EQ(user_feedback_label(K::NeedClarification), "need_clarification");
}

TEST(SequenceClassifier, BlankTextsAndMissingModels) {
  const FactCheckClassifier fact_check(nullptr);
  const UserFeedbackClassifier feedback(nullptr);
  for (const char* text : {"", "  \t\n", "\u3000"}) {
    auto a = fact_check.classify(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->needs_fact_check);
    EXPECT_EQ(a->confidence, 1.0f);
    auto b = feedback.classify(text);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->kind, UserFeedbackKind::Satisfied);
    EXPECT_EQ(b->confidence, 1.0f);
  }
  EXPECT_EQ(fact_check.classify("is it true?").error().message(),
            "fact check classifier not initialized (model assets unavailable)");
  EXPECT_EQ(feedback.classify("wrong").error().message(),
            "user feedback classifier not initialized (model assets unavailable)");
  // In a batch each text gets what it gets alone.
  const std::vector<std::string> mixed{" ", "is it true?"};
  const auto facts = fact_check.classify_batch(mixed);
  EXPECT_TRUE(facts[0].has_value() && !facts[0]->needs_fact_check);
  EXPECT_FALSE(facts[1].has_value());
  const auto feedbacks = feedback.classify_batch(mixed);
  EXPECT_TRUE(feedbacks[0].has_value() && feedbacks[0]->kind == UserFeedbackKind::Satisfied);
  EXPECT_FALSE(feedbacks[1].has_value());
}

TEST(SequenceClassifier, ClassifiesFixtureTextsThroughTheState) {
  const json fact = read_json(fixture("fact-check-modernbert") / "expected.json");
  FactCheckClassifier fact_check(std::make_shared<const FactCheckClassifierModelState>(
      fixture("fact-check-modernbert"), 0.7f));
  auto positive = fact_check.classify(fact["cases"][0]["text"].get<std::string>());
  ASSERT_TRUE(positive.has_value()) << positive.error().to_string();
  EXPECT_TRUE(positive->needs_fact_check);

  // The raw index maps through label_order: feedback-modernbert's "1" is WRONG_ANSWER.
  const json expected = read_json(fixture("feedback-modernbert") / "expected.json");
  UserFeedbackClassifier feedback(std::make_shared<const UserFeedbackClassifierModelState>(
      fixture("feedback-modernbert"), 0.7f));
  const auto& detected = expected["cases"][0];
  auto result = feedback.classify(detected["text"].get<std::string>());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(detected["class_index"], 1);
  EXPECT_EQ(result->kind, UserFeedbackKind::WrongAnswer);
  result = feedback.classify(expected["cases"][1]["text"].get<std::string>());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, UserFeedbackKind::Satisfied);

  // A batch through the state: a blank text, the two cases, the label order applied to each.
  const std::vector<std::string> texts{"\t", detected["text"], expected["cases"][1]["text"]};
  const auto batch = feedback.classify_batch(texts);
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch[0] && batch[1] && batch[2]);
  EXPECT_EQ(batch[0]->confidence, 1.0f);
  EXPECT_EQ(batch[1]->kind, UserFeedbackKind::WrongAnswer);
  EXPECT_EQ(batch[2]->kind, UserFeedbackKind::Satisfied);
  const std::vector<std::string> claims{fact["cases"][0]["text"].get<std::string>(), ""};
  const auto facts = fact_check.classify_batch(claims);
  ASSERT_TRUE(facts[0] && facts[1]);
  EXPECT_TRUE(facts[0]->needs_fact_check);
  EXPECT_FALSE(facts[1]->needs_fact_check);
}

TEST(SequenceClassifierState, FailedLoadIsRetriedAfterAMinute) {
  ModelCopy copy("fact-check-bert-l1", "retry");
  const fs::path weights = copy.path() / "model.safetensors";
  const fs::path good = copy.path() / "good.safetensors";
  fs::rename(weights, good);
  std::ofstream(weights) << "corrupt";
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FactCheckClassifierModelState state(copy.path(), 0.7f, {}, [&] { return now; });
  plovrek::testing::LogCapture log;
  auto first = state.classify("hello world");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("failed to load safetensors: "));
  fs::copy_file(good, weights, fs::copy_options::overwrite_existing);
  now += std::chrono::seconds(59);
  auto cached = state.classify("hello world");
  ASSERT_FALSE(cached.has_value());
  EXPECT_EQ(cached.error(), first.error());
  now += std::chrono::seconds(2);
  auto retried = state.classify("hello world");
  EXPECT_TRUE(retried.has_value()) << retried.error().to_string();
  std::size_t warnings = 0;
  for (const auto& event : log.events()) {
    if (event.message.find("failed to load fact check classifier model") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(SequenceClassifierState, ConcurrentFirstCallsLoadOnceAndAThrowPoisons) {
  std::atomic<int> loads{0};
  auto loader = [&](const fs::path& dir) {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return SequenceClassifierModel::load(dir, kUserFeedbackSpec);
  };
  UserFeedbackClassifierModelState state(fixture("feedback-bert"), 0.7f, loader);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (state.classify("route the request to the model")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(ok.load(), 2);

  FactCheckClassifierModelState poisoned(
      fixture("fact-check-bert-l1"), 0.7f,
      [](const fs::path&) -> ClassifierResult<SequenceClassifierState::Model> {
        throw std::runtime_error("boom");
      });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(poisoned.classify("x").error().message(),
              "failed to acquire fact check classifier model lock");
  }
}

}  // namespace
}  // namespace plovrek::signals
