#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signals/classifier.hpp"
#include "signals/nn/bert.hpp"
#include "signals/nn/modernbert.hpp"
#include "signals/nn/sequence_head.hpp"
#include "signals/tokenizer/tokenizer.hpp"
#include "utils/white_space.hpp"

// The loader and lazy model state shared by the fact-check and user-feedback classifiers: a
// BERT or ModernBERT sequence classifier chosen from config.json. The two differ only in the
// points of a SequenceClassifierSpec.
namespace plovrek::signals {

struct SequenceClassifierSpec {
  std::string_view subject;  // "fact check", "user feedback": names the lock message
  std::size_t classes = 2;   // outputs the BERT head must have and every pass must give
  bool (*is_modernbert)(const nlohmann::json& config) = nullptr;
  // Fact check: parse again with four defaults inserted and name the prefix in load messages.
  bool bert_config_with_defaults = false;
  std::vector<ClassifierLayout> bert_layouts;  // tried in order; the last failure is reported
  std::string_view classifier_noun;            // "classifier head", "classifier"
  std::string_view modernbert_parse_message;   // with one "{}"
  // Label names for a ModernBERT config without `id2label` (none: a head of 0 outputs).
  std::vector<std::string_view> default_labels;
  // Reads the class meanings from the parsed config.json, when the twin has them.
  std::optional<std::vector<std::uint32_t>> (*label_order)(const nlohmann::json& config) = nullptr;
};

// A loaded classifier. Immutable; `run` may be called from many threads at once.
class SequenceClassifierModel {
 public:
  static constexpr std::size_t kMaxTokens = 512;

  static ClassifierResult<std::shared_ptr<const SequenceClassifierModel>> load(
      const std::filesystem::path& model_dir, const SequenceClassifierSpec& spec);

  // Everything one pass computes; fails unless it gives the spec's number of classes.
  ClassifierResult<ClassifierOutput> run(std::string_view text) const;
  // The arg-max class (ties to the higher index) and its probability.
  ClassifierResult<std::pair<std::uint32_t, float>> classify_text(std::string_view text) const;
  // `run` of each text, the texts in batched passes: each result is its lone run's within float
  // rounding, and a text that fails fails alone.
  std::vector<ClassifierResult<ClassifierOutput>> run_batch(
      std::span<const std::string_view> texts) const;
  // `classify_text` of each text, in batched passes.
  std::vector<ClassifierResult<std::pair<std::uint32_t, float>>> classify_batch(
      std::span<const std::string_view> texts) const;

  const std::filesystem::path& model_dir() const { return model_dir_; }
  const std::optional<std::vector<std::uint32_t>>& label_order() const { return label_order_; }
  bool is_modernbert() const { return modernbert_ != nullptr; }

 private:
  SequenceClassifierModel() = default;
  std::size_t token_limit() const;
  ClassifierResult<ClassifierOutput> with_probabilities(ClassifierOutput out) const;

  const SequenceClassifierSpec* spec_ = nullptr;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  std::shared_ptr<const nn::BertEncoder> bert_;
  nn::SequenceHead head_;
  std::shared_ptr<const nn::ModernBertClassifier> modernbert_;
  std::filesystem::path model_dir_;
  std::optional<std::vector<std::uint32_t>> label_order_;
};

// The BERT config of a fact-check model: parsed again, with `hidden_act` "gelu",
// `hidden_dropout_prob` and `attention_probs_dropout_prob` 0.1 and `type_vocab_size` 2 inserted
// where missing.
ClassifierResult<nn::BertConfig> load_bert_config_with_defaults(std::string_view text);

// The ModernBERT config with its classifier part, built leniently from the parsed config.json.
ClassifierResult<nn::ModernBertConfig> load_modernbert_config_with_fallback(
    const nlohmann::json& config, const SequenceClassifierSpec& spec);

// One model folder, loaded on first use and kept. A failed load is kept for a minute (each call
// meanwhile gets that error) and then tried again, with one warning per attempt. A load that
// throws marks the state as poisoned: every later call fails with the lock message.
class SequenceClassifierState {
 public:
  using Model = std::shared_ptr<const SequenceClassifierModel>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Loader = std::function<ClassifierResult<Model>(const std::filesystem::path& model_dir)>;

  static constexpr std::chrono::seconds kRetryInterval{60};

  SequenceClassifierState(std::filesystem::path model_dir, const SequenceClassifierSpec& spec,
                          Loader loader = {}, Clock clock = {});

  ClassifierResult<Model> ensure_model() const;
  const std::filesystem::path& model_dir() const { return model_dir_; }

  // For each text: `blank` when it is only white space, else `decide(model, class, probability)`
  // of its trimmed text; the model is loaded once and the texts run in batched passes.
  template <class R, class Decide>
  std::vector<ClassifierResult<R>> classify_each(std::span<const std::string> texts, const R& blank,
                                                 Decide decide) const {
    std::vector<ClassifierResult<R>> out(texts.size(), blank);
    std::vector<std::string_view> trimmed;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string_view text = utils::trim_white_space(texts[i]);
      if (text.empty()) continue;
      trimmed.push_back(text);
      index.push_back(i);
    }
    if (trimmed.empty()) return out;
    auto model = ensure_model();
    if (!model) {
      for (std::size_t i : index) out[i] = std::unexpected(model.error());
      return out;
    }
    auto predicted = (*model)->classify_batch(trimmed);
    for (std::size_t k = 0; k < index.size(); ++k) {
      if (!predicted[k]) {
        out[index[k]] = std::unexpected(predicted[k].error());
      } else {
        out[index[k]] = decide(**model, predicted[k]->first, predicted[k]->second);
      }
    }
    return out;
  }

 private:
  std::filesystem::path model_dir_;
  const SequenceClassifierSpec* spec_;
  Loader loader_;
  Clock clock_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  mutable Model model_;
  mutable bool poisoned_ = false;
  mutable std::optional<SignalEvaluationError> last_failure_;
  mutable std::chrono::steady_clock::time_point failed_at_;
};

}  // namespace plovrek::signals
