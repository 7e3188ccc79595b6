/*
 * Loads a BERT classifier from a model directory, runs texts through it and names the winning
 * class from the category mapping. A text goes through the tokenizer, the encoder and the head to
 * logits, which with_probabilities turns into a class index and a confidence. ClassifierModelState
 * sits on top: classify and classify_batch first get the model from ensure_model, then run it,
 * then hand each prediction to labelled. The load state is shared under one mutex, which is
 * released before inference starts.
 */
#include "signals/classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <system_error>

#include "signals/classifier_batch.hpp"
#include "signals/classifier_support.hpp"
#include "signals/nn/open_weights.hpp"
#include "signals/nn/padding.hpp"
#include "utils/log.hpp"

namespace plovrek::signals {

namespace fs = std::filesystem;

namespace {

inline const utils::log::Logger kClassifierLog{"plovrek::signals::classifier"};

// The error_code overload keeps `exists` from throwing; a path that cannot be checked counts as
// absent.
bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

// Returns at the first step that fails, so a caller gets either a complete model or one error, and
// a half-filled model is dropped with its shared_ptr.
ClassifierResult<std::shared_ptr<const ClassifierModel>> ClassifierModel::new_with_device(
    const fs::path& model_dir, std::size_t labels, const ClassifierLayout& layout) {
  const fs::path config_path = model_dir / "config.json";
  const fs::path tokenizer_path = model_dir / "tokenizer.json";
  // Only the safetensors file is probed. The fallback name goes to open_weights unchecked, so a
  // directory with neither file fails there.
  const fs::path weights_path = path_exists(model_dir / "model.safetensors")
                                    ? model_dir / "model.safetensors"
                                    : model_dir / "pytorch_model.bin";
  auto text = read_text(config_path);
  if (!text) return fail(fmt::format("failed to read config.json: {}", text.error()));
  auto config = nn::parse_bert_config(*text);
  if (!config) return fail(fmt::format("failed to parse config.json: {}", config.error().message));
  auto tokenizer = tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) {
    return fail(fmt::format("failed to load tokenizer: {}", tokenizer.error().message));
  }
  // open_weights' messages already read "failed to load safetensors: ..." or
  // "failed to load pytorch weights: ...".
  auto weights = nn::open_weights(weights_path);
  if (!weights) return fail(weights.error().message);

  // The constructor is private, so make_shared cannot be used here. The pointer stays non-const
  // while the fields are filled and becomes const on return.
  std::shared_ptr<ClassifierModel> model(new ClassifierModel());
  model->model_dir_ = model_dir;
  model->tokenizer_ = std::make_shared<const tokenizer::Tokenizer>(std::move(*tokenizer));
  const auto root = (*weights)->view("");
  // The encoder sits below its prefix, else below "{model_type}.", else at the root.
  auto encoder_view = root.view(layout.encoder_prefix);
  // One tensor name serves as the probe. If no candidate has it, the view stays on the layout's
  // prefix and the load below runs on that. Only the encoder moves: the pooler and head prefixes
  // are still taken from the root.
  if (!encoder_view.contains("embeddings.word_embeddings.weight")) {
    auto typed = root.view(config->model_type);
    if (typed.contains("embeddings.word_embeddings.weight")) {
      encoder_view = typed;
    } else if (root.contains("embeddings.word_embeddings.weight")) {
      encoder_view = root;
    }
  }
  auto encoder = nn::BertEncoder::load(encoder_view, *config);
  if (!encoder) return fail(fmt::format("failed to load bert model: {}", encoder.error().message));
  model->bert_ = std::move(*encoder);
  auto head = nn::SequenceHead::load_pooler(root.view(layout.pooler_prefix), config->hidden_size);
  if (!head) return fail(fmt::format("failed to load pooler: {}", head.error().message));
  if (auto loaded = head->load_classifier(root.view(layout.head_prefix), labels); !loaded) {
    return fail(fmt::format("failed to load classifier head: {}", loaded.error().message));
  }
  model->head_ = std::move(*head);
  return std::shared_ptr<const ClassifierModel>(std::move(model));
}

namespace {

// The probabilities and the arg-max class of `out.logits`.
ClassifierResult<ClassifierOutput> with_probabilities(ClassifierOutput out) {
  out.probabilities = nn::softmax(out.logits);
  // Logits {1, 3, 2} give probabilities of about {0.09, 0.67, 0.24}, hence class_index 1 and
  // confidence 0.67.
  auto best = nn::arg_max(out.probabilities);
  if (!best) return fail("empty probability distribution");
  out.class_index = static_cast<std::int32_t>(best->first);
  out.confidence = best->second;
  return out;
}

}  // namespace

ClassifierResult<ClassifierOutput> ClassifierModel::run(std::string_view text) const {
  // At most 512 tokens, and no more than the encoder has positions for.
  auto encoding =
      tokenizer_->encode(text, std::min(kMaxTokens, bert_->config().max_position_embeddings));
  if (!encoding) return fail(fmt::format("tokenizer failed: {}", encoding.error().message));
  ClassifierOutput out;
  // Keeps the ids as the tokenizer gave them. The pass below uses the trimmed length, so out.ids
  // can be longer than what the encoder saw.
  out.ids = encoding->ids;
  if (encoding->ids.empty()) return fail("bert forward failed: empty input");
  // Ids and mask are cut to one common length. run_texts trims the same way, which keeps a lone
  // run and a batched one comparable.
  const std::size_t length =
      std::min(encoding->ids.size(), nn::trimmed_length(encoding->attention_mask));
  const std::span<const std::uint32_t> ids(encoding->ids.data(), length);
  const std::span<const std::uint32_t> mask(encoding->attention_mask.data(), length);
  auto hidden = bert_->forward(ids, mask, 1, length);
  if (!hidden) return fail(fmt::format("bert forward failed: {}", hidden.error().message));
  const std::size_t width = bert_->config().hidden_size;
  // The first token's row is the first `width` floats; without this check the span below could
  // reach past a short buffer.
  if (hidden->size() < width) return fail("failed to extract cls token: no hidden state");
  out.logits = head_.logits(std::span<const float>(hidden->data(), width));
  return with_probabilities(std::move(out));
}

std::vector<ClassifierResult<ClassifierOutput>> ClassifierModel::run_batch(
    std::span<const std::string> texts) const {
  // The same limit as in `run`, so a text is cut at the same token either way. The lambdas may
  // capture by reference because run_texts calls them before it returns.
  const std::size_t limit = std::min(kMaxTokens, bert_->config().max_position_embeddings);
  return run_texts(
      texts, [&](const std::string& text) { return tokenizer_->encode(text, limit); },
      [&](std::span<const nn::Sequence> inputs) { return bert_head_logits(*bert_, head_, inputs); },
      with_probabilities, [&](const std::string& text) { return run(text); });
}

ClassifierResult<std::pair<std::int32_t, float>> ClassifierModel::classify_text(
    std::string_view text) const {
  auto out = run(text);
  if (!out) return std::unexpected(out.error());
  return std::pair{out->class_index, out->confidence};
}

// An empty loader or clock is replaced here, so ensure_model can call both without a check. The
// default loader uses the default ClassifierLayout.
ClassifierModelState::ClassifierModelState(fs::path model_dir, CategoryMapping mapping,
                                           std::string mapping_version, Loader loader, Clock clock)
    : model_dir_(std::move(model_dir)),
      mapping_version_(std::move(mapping_version)),
      mapping_(std::make_shared<const CategoryMapping>(std::move(mapping))),
      loader_(loader ? std::move(loader) : Loader([](const fs::path& dir, std::size_t labels) {
        return ClassifierModel::new_with_device(dir, labels);
      })),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ClassifierResult<std::shared_ptr<const ClassifierModel>> ClassifierModelState::ensure_model()
    const {
  // Held during the whole load: concurrent first callers wait here and then find model_ set,
  // instead of loading the model again.
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail("failed to acquire classifier model lock");
  if (model_) return model_;
  // Read before the load, so the retry interval counts from the start of the attempt: after a load
  // that fails in 20 s, 40 s of waiting remain. At exactly 60 s the comparison is false and a new
  // load runs.
  const auto now = clock_();
  if (last_failure_ && now - failed_at_ < kRetryInterval) return std::unexpected(*last_failure_);
  // A placeholder, since the result must exist outside the try block; it is either overwritten by
  // the loader or never returned.
  ClassifierResult<std::shared_ptr<const ClassifierModel>> loaded = fail("");
  try {
    // The mapping decides the head's class count: three names in category_to_idx ask for a head of
    // three labels.
    loaded = loader_(model_dir_, mapping_->category_to_idx.size());
  } catch (...) {
    // A mutex does not record that its holder failed half-way; the slot does it instead.
    poisoned_ = true;
    return fail("failed to acquire classifier model lock");
  }
  if (!loaded) {
    kClassifierLog.warn(
        fmt::format("failed to load classifier model: {}", loaded.error().message()),
        {{"model_dir", model_dir_.string()}});
    last_failure_ = loaded.error();
    failed_at_ = now;
    return loaded;
  }
  last_failure_.reset();
  model_ = *loaded;
  return model_;
}

// Takes the whole result, so that a failed prediction passes through with its own error. The
// lookup uses idx_to_category, while the total in the message is the size of category_to_idx.
ClassifierResult<ClassificationResult> ClassifierModelState::labelled(
    ClassifierResult<std::pair<std::int32_t, float>> predicted) const {
  if (!predicted) return std::unexpected(predicted.error());
  auto label = mapping_->get_category_from_index(predicted->first);
  if (!label) {
    return fail(fmt::format("category mapping missing index {} (total categories: {})",
                            predicted->first, mapping_->category_to_idx.size()));
  }
  return ClassificationResult{std::move(*label), {}, predicted->first, predicted->second};
}

ClassifierResult<ClassificationResult> ClassifierModelState::classify(std::string_view text) const {
  auto model = ensure_model();
  if (!model) return std::unexpected(model.error());
  return labelled((*model)->classify_text(text));
}

std::vector<ClassifierResult<ClassificationResult>> ClassifierModelState::classify_batch(
    std::span<const std::string> texts) const {
  std::vector<ClassifierResult<ClassificationResult>> out;
  out.reserve(texts.size());
  auto model = ensure_model();
  if (!model) {
    // A failed load still yields one entry per text, so callers can match results to texts by
    // position.
    for (std::size_t i = 0; i < texts.size(); ++i) out.emplace_back(std::unexpected(model.error()));
    return out;
  }
  for (auto& run : (*model)->run_batch(texts)) {
    if (!run) {
      out.emplace_back(std::unexpected(run.error()));
    } else {
      // Labelling is done per text: an index without a name fails that entry and leaves the others
      // alone.
      out.push_back(labelled(std::pair{run->class_index, run->confidence}));
    }
  }
  return out;
}

}  // namespace plovrek::signals
