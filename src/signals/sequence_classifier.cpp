/*
 * Loads a text classifier from a model directory and runs it on single texts or batches, over
 * either a ModernBERT or a BERT backend. Loading sets either `modernbert_` or the pair `bert_` and
 * `head_`, and later steps test `modernbert_` to choose their path. A text is tokenized, passed
 * through the backend to get logits, and turned into probabilities, a class and a confidence by
 * one shared final step. SequenceClassifierState wraps this in lazy loading under a mutex: it
 * keeps the first model that loads and holds back new attempts for a while after a failure.
 */
#include "signals/sequence_classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <system_error>

#include "signals/classifier_batch.hpp"
#include "signals/classifier_support.hpp"
#include "signals/log.hpp"
#include "signals/nn/open_weights.hpp"
#include "signals/nn/padding.hpp"
#include "utils/json/parse.hpp"
#include "utils/log.hpp"

namespace plovrek::signals {

namespace fs = std::filesystem;

namespace {

// The BERT backend under one candidate layout, or the message of the part that failed.
struct BertParts {
  std::shared_ptr<const nn::BertEncoder> encoder;
  nn::SequenceHead head;
};

// Loads encoder, pooler and classifier in turn and stops at the first that fails. Layouts differ
// only in their prefixes; the configuration and class count stay the same for each attempt.
std::expected<BertParts, std::string> load_bert_layout(const nn::WeightView& root,
                                                       const nn::BertConfig& config,
                                                       const ClassifierLayout& layout,
                                                       const SequenceClassifierSpec& spec) {
  // Fact-check messages name the prefix that failed; the user feedback's single layout does not.
  const auto message = [&](std::string_view part, std::string_view prefix, const nn::Error& error) {
    if (!spec.bert_config_with_defaults) {
      return fmt::format("failed to load {}: {}", part, error.message);
    }
    return fmt::format("failed to load {} (prefix '{}'): {}", part, prefix, error.message);
  };
  auto encoder = nn::BertEncoder::load(root.view(layout.encoder_prefix), config);
  if (!encoder) {
    return std::unexpected(message("bert model", layout.encoder_prefix, encoder.error()));
  }
  auto head = nn::SequenceHead::load_pooler(root.view(layout.pooler_prefix), config.hidden_size);
  if (!head) return std::unexpected(message("pooler", layout.pooler_prefix, head.error()));
  if (auto loaded = head->load_classifier(root.view(layout.head_prefix), spec.classes); !loaded) {
    return std::unexpected(message(spec.classifier_noun, layout.head_prefix, loaded.error()));
  }
  // Returned only with all three parts loaded, so a failed layout leaves nothing behind in the
  // model being built.
  return BertParts{std::move(*encoder), std::move(*head)};
}

}  // namespace

// Fills in keys that some config.json files leave out, then hands the result to the ordinary BERT
// parser.
ClassifierResult<nn::BertConfig> load_bert_config_with_defaults(std::string_view text) {
  auto parsed = utils::json::parse(text);
  if (!parsed) return fail(fmt::format("failed to parse config.json: {}", parsed.error()));
  if (!parsed->is_object()) return fail("config.json is not a JSON object");
  const std::pair<const char*, nlohmann::json> defaults[] = {
      {"hidden_act", "gelu"},
      {"hidden_dropout_prob", 0.1},
      {"attention_probs_dropout_prob", 0.1},
      {"type_vocab_size", 2},
  };
  for (const auto& [key, value] : defaults) {
    // A key that is present keeps its value, even null; only a missing key gets the default.
    if (!parsed->contains(key)) (*parsed)[key] = value;
  }
  // The parser takes text, so the completed object is written out again.
  auto config = nn::parse_bert_config(parsed->dump());
  if (!config) return fail(fmt::format("failed to parse config.json: {}", config.error().message));
  return *config;
}

// Parses the ModernBERT settings and makes sure of class labels where the spec offers some: those
// built from the file win, then the spec's defaults. With neither, the classifier settings stay
// unset.
ClassifierResult<nn::ModernBertConfig> load_modernbert_config_with_fallback(
    const nlohmann::json& config, const SequenceClassifierSpec& spec) {
  auto parsed = nn::parse_modernbert_config(config);
  if (!parsed) {
    // The message is a format string known only at run time, hence vformat; its single argument is
    // the parser's error.
    return fail(
        fmt::vformat(spec.modernbert_parse_message, fmt::make_format_args(parsed.error().message)));
  }
  parsed->classifier = nn::build_modernbert_classifier_config(config);
  if (!parsed->classifier && !spec.default_labels.empty()) {
    nn::ModernBertClassifierConfig labels;
    // Both directions are filled, with the index as text: labels A and B give "0" to A and "1" to
    // B, and the reverse.
    for (std::size_t i = 0; i < spec.default_labels.size(); ++i) {
      labels.id2label.emplace(std::to_string(i), spec.default_labels[i]);
      labels.label2id.emplace(spec.default_labels[i], std::to_string(i));
    }
    parsed->classifier = std::move(labels);
  }
  return *parsed;
}

// Reads the configuration first, because it decides the backend, then the tokenizer and the
// weights. The first failure ends the load with a message naming the step, except that a BERT
// model may try several weight layouts.
ClassifierResult<std::shared_ptr<const SequenceClassifierModel>> SequenceClassifierModel::load(
    const fs::path& model_dir, const SequenceClassifierSpec& spec) {
  const fs::path config_path = model_dir / "config.json";
  const fs::path tokenizer_path = model_dir / "tokenizer.json";
  // With an error code, exists does not throw; a path that cannot be examined counts as absent and
  // the PyTorch file name is chosen.
  std::error_code ignored;
  const fs::path weights_path = fs::exists(model_dir / "model.safetensors", ignored)
                                    ? model_dir / "model.safetensors"
                                    : model_dir / "pytorch_model.bin";
  auto text = read_text(config_path);
  if (!text) return fail(fmt::format("failed to read config.json: {}", text.error()));
  auto config = utils::json::parse(*text);
  if (!config) return fail(fmt::format("failed to parse config.json: {}", config.error()));

  // Non-const only while its fields are filled in; the successful returns hand it out as const.
  std::shared_ptr<SequenceClassifierModel> model(new SequenceClassifierModel());
  // Only the address is kept, so the spec has to outlive the model.
  model->spec_ = &spec;
  model->model_dir_ = model_dir;
  // The hook is optional; without it the label order keeps its initial value.
  if (spec.label_order) model->label_order_ = spec.label_order(*config);
  auto tokenizer = tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) {
    return fail(fmt::format("failed to load tokenizer: {}", tokenizer.error().message));
  }
  model->tokenizer_ = std::make_shared<const tokenizer::Tokenizer>(std::move(*tokenizer));
  // open_weights' messages already read "failed to load safetensors: ..." or
  // "failed to load pytorch weights: ...".
  auto weights = nn::open_weights(weights_path);
  if (!weights) return fail(weights.error().message);
  const nn::WeightView root = (*weights)->view("");

  // The spec makes the choice from config.json. This path loads from the root without trying
  // prefixes, so it fails at once.
  if (spec.is_modernbert(*config)) {
    auto modern = load_modernbert_config_with_fallback(*config, spec);
    if (!modern) return std::unexpected(modern.error());
    auto loaded = nn::ModernBertClassifier::load(root, *modern);
    if (!loaded) {
      return fail(fmt::format("failed to load modernbert model (prefix '{}'): {}", "",
                              loaded.error().message));
    }
    model->modernbert_ = std::move(*loaded);
    return std::shared_ptr<const SequenceClassifierModel>(std::move(model));
  }

  // A placeholder error, replaced in both branches below.
  ClassifierResult<nn::BertConfig> bert = fail("");
  if (spec.bert_config_with_defaults) {
    bert = load_bert_config_with_defaults(*text);
  } else {
    auto parsed = nn::parse_bert_config(*text);
    bert = parsed ? ClassifierResult<nn::BertConfig>(*parsed)
                  : fail(fmt::format("failed to parse bert config: {}", parsed.error().message));
  }
  if (!bert) return std::unexpected(bert.error());
  // Reported only when the spec lists no layouts.
  std::string last_failure = "no weight layout to try";
  // The first layout that loads completely wins, so their order in the spec matters. If all fail,
  // only the last reason is returned: with failures A and then B, the caller sees B.
  for (const ClassifierLayout& layout : spec.bert_layouts) {
    auto parts = load_bert_layout(root, *bert, layout, spec);
    if (parts) {
      model->bert_ = std::move(parts->encoder);
      model->head_ = std::move(parts->head);
      return std::shared_ptr<const SequenceClassifierModel>(std::move(model));
    }
    last_failure = std::move(parts.error());
  }
  return fail(std::move(last_failure));
}

// With 8192 positions the limit is 512, with 256 it is 256. Used for single texts and batches
// alike, so a text is cut at the same length in both.
std::size_t SequenceClassifierModel::token_limit() const {
  // At most 512 tokens, and no more than the encoder has positions for.
  const std::size_t positions = modernbert_ ? modernbert_->config().max_position_embeddings
                                            : bert_->config().max_position_embeddings;
  return std::min(kMaxTokens, positions);
}

ClassifierResult<ClassifierOutput> SequenceClassifierModel::with_probabilities(
    ClassifierOutput out) const {
  out.probabilities = nn::softmax(out.logits);
  // Checked before the best class is picked, so a head with another number of outputs gives an
  // error instead of an index the spec has no class for.
  if (out.probabilities.size() != spec_->classes) {
    return fail(
        fmt::format("expected {} classes, got {}", spec_->classes, out.probabilities.size()));
  }
  const auto best = nn::arg_max(out.probabilities);  // never empty: classes is at least 2
  out.class_index = static_cast<std::int32_t>(best->first);
  out.confidence = best->second;
  return out;
}

// Classifies one text without padding or a batch partner; each failing stage returns its own
// message.
ClassifierResult<ClassifierOutput> SequenceClassifierModel::run(std::string_view text) const {
  auto encoding = tokenizer_->encode(text, token_limit());
  if (!encoding) return fail(fmt::format("tokenizer failed: {}", encoding.error().message));
  ClassifierOutput out;
  // The full list of ids is kept for the caller, while the backend sees only the trimmed part:
  // with 8 ids trimmed to 5, the output still holds 8.
  out.ids = encoding->ids;
  // The smaller of the two lengths keeps the span inside the ids even if the mask is longer.
  const std::size_t length =
      std::min(encoding->ids.size(), nn::trimmed_length(encoding->attention_mask));
  const std::span<const std::uint32_t> ids(encoding->ids.data(), length);
  const std::span<const std::uint32_t> mask(encoding->attention_mask.data(),
                                            std::min(length, encoding->attention_mask.size()));
  if (modernbert_) {
    auto logits = modernbert_->forward(ids, mask);
    if (!logits) return fail(fmt::format("modernbert forward failed: {}", logits.error().message));
    out.logits = std::move(*logits);
  } else {
    // Stops before the encoder is given a sequence of length zero; the ModernBERT branch leaves
    // that case to its own forward call.
    if (length == 0) return fail("bert forward failed: empty input");
    // One sequence of `length` tokens.
    auto hidden = bert_->forward(ids, mask, 1, length);
    if (!hidden) return fail(fmt::format("bert forward failed: {}", hidden.error().message));
    const std::size_t width = bert_->config().hidden_size;
    // The head uses only the first token's vector, the first `width` floats. For 10 tokens of
    // width 768 that is 768 of 7680 values, and this test keeps the span within the buffer.
    if (hidden->size() < width) return fail("failed to extract cls token: no hidden state");
    out.logits = head_.logits(std::span<const float>(hidden->data(), width));
  }
  return with_probabilities(std::move(out));
}

// Supplies the shared batch routine with this model's tokenizer, forward pass, final step and
// single-text run. Since limit and final step are those of run, class count and confidence are
// handled the same way.
std::vector<ClassifierResult<ClassifierOutput>> SequenceClassifierModel::run_batch(
    std::span<const std::string_view> texts) const {
  const auto pass = [&](std::span<const nn::Sequence> inputs) {
    if (!modernbert_) return bert_head_logits(*bert_, head_, inputs);
    // One slot per input; a slot left empty marks an input whose forward pass failed, without
    // affecting the others. The loop relies on the results matching the inputs in number and
    // order.
    std::vector<std::optional<std::vector<float>>> logits(inputs.size());
    auto passes = modernbert_->forward_batch(inputs);
    for (std::size_t k = 0; k < passes.size(); ++k) {
      if (passes[k]) logits[k] = std::move(*passes[k]);
    }
    return logits;
  };
  return run_texts(
      texts, [&](std::string_view text) { return tokenizer_->encode(text, token_limit()); }, pass,
      [&](ClassifierOutput out) { return with_probabilities(std::move(out)); },
      [&](std::string_view text) { return run(text); });
}

// The cast to unsigned loses nothing, because the class index comes from a position in the
// probabilities.
ClassifierResult<std::pair<std::uint32_t, float>> SequenceClassifierModel::classify_text(
    std::string_view text) const {
  auto out = run(text);
  if (!out) return std::unexpected(out.error());
  return std::pair{static_cast<std::uint32_t>(out->class_index), out->confidence};
}

// Reduces each batch result to class and confidence. An error takes its own place in the list, so
// later results do not shift.
std::vector<ClassifierResult<std::pair<std::uint32_t, float>>>
SequenceClassifierModel::classify_batch(std::span<const std::string_view> texts) const {
  std::vector<ClassifierResult<std::pair<std::uint32_t, float>>> out;
  out.reserve(texts.size());
  for (auto& run : run_batch(texts)) {
    if (!run) {
      out.emplace_back(std::unexpected(run.error()));
    } else {
      out.emplace_back(std::pair{static_cast<std::uint32_t>(run->class_index), run->confidence});
    }
  }
  return out;
}

// An empty loader or clock is replaced by the default one. The spec is held by address here and by
// reference in the default loader, so it must outlive this state. Nothing is loaded yet.
SequenceClassifierState::SequenceClassifierState(fs::path model_dir,
                                                 const SequenceClassifierSpec& spec, Loader loader,
                                                 Clock clock)
    : model_dir_(std::move(model_dir)),
      spec_(&spec),
      loader_(loader ? std::move(loader) : Loader([&spec](const fs::path& dir) {
        return SequenceClassifierModel::load(dir, spec);
      })),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Returns the model, loading it on first need. The checks run in order: an earlier exception, a
// loaded model, a recent failure, and only then a new attempt.
ClassifierResult<SequenceClassifierState::Model> SequenceClassifierState::ensure_model() const {
  const std::string lock_message =
      fmt::format("failed to acquire {} classifier model lock", spec_->subject);
  // Held during the load as well, so callers arriving together wait and share one model instead of
  // each loading their own.
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(lock_message);
  if (model_) return model_;
  const auto now = clock_();
  // Within the interval the stored error is returned without calling the loader; once exactly one
  // interval has passed, the load is tried again.
  if (last_failure_ && now - failed_at_ < kRetryInterval) return std::unexpected(*last_failure_);
  ClassifierResult<Model> loaded = fail("");
  try {
    loaded = loader_(model_dir_);
  } catch (...) {
    // A mutex does not record that its holder failed half-way; the state does it instead.
    poisoned_ = true;
    // Later calls stop at the first check and get this same message; unlike an ordinary load
    // failure, no retry follows after the interval.
    return fail(lock_message);
  }
  if (!loaded) {
    kLog.warn(fmt::format("failed to load {} classifier model: {}", spec_->subject,
                          loaded.error().message()),
              {{"model_dir", model_dir_.string()}});
    last_failure_ = loaded.error();
    // The time was taken before the load began, so the duration of a slow failing load counts
    // towards the interval.
    failed_at_ = now;
    return loaded;
  }
  last_failure_.reset();
  // From here on calls return this shared model without asking the clock or the loader.
  model_ = *loaded;
  return model_;
}

}  // namespace plovrek::signals
