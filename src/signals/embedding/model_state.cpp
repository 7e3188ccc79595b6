/*
 * Loads one embedding model on first use and serves single texts, batches and the reference text
 * from it. The text operations get their model from ensure_model(), which looks in the state's own
 * slot, then in the slot shared with other states, and only then calls the loader. The slow work
 * sits between short locked steps, so two threads may load or compute the same thing at once, and
 * the slots settle which result stays. Failures come back as values, and a broken slot becomes an
 * inference error.
 */
#include "signals/embedding/model_state.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace plovrek::signals::embedding {

namespace {

inline const utils::log::Logger kModelStateLog{"plovrek::signals::embedding::model_state"};

std::unexpected<SignalEvaluationError> lock_error(const char* message) {
  return std::unexpected(inference_error(message));
}

}  // namespace

// A context window of 0 is raised to 1, and an empty loader or clock is replaced by its default,
// so later code calls both without checking.
ModelState::ModelState(ModelAssets assets, std::string reference_text, std::size_t context_window,
                       std::shared_ptr<SharedModelSlot> shared_model, Loader loader, Clock clock)
    : assets_(std::move(assets)),
      reference_text_(std::move(reference_text)),
      context_window_(context_window == 0 ? 1 : context_window),
      shared_model_(std::move(shared_model)),
      loader_(loader ? std::move(loader) : Loader(&EmbeddingModel::new_with_device)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

InferenceResult<std::shared_ptr<const EmbeddingModel>> ModelState::ensure_model() const {
  std::shared_ptr<const EmbeddingModel> found;
  std::optional<SignalEvaluationError> cached;
  const auto now = clock_();
  if (!model_.with([&](std::optional<OwnSlot>& slot) {
        if (!slot) slot.emplace();
        found = slot->model;
        if (!found && slot->failure) {
          // With the 60-second delay, a load that failed at 0 s still answers from the stored
          // error at 59 s. A call at 60 s moves the time stamp to 60 s and goes on to load, so a
          // call at 61 s gets the old error instead of starting a second load.
          if (now - slot->failure->at < kLoadRetryDelay) {
            cached = slot->failure->error;
          } else {
            slot->failure->at = now;  // this call retries; the others keep the error
          }
        }
      })) {
    return lock_error("failed to acquire model lock");
  }
  if (found) return found;
  // A remembered failure is answered before the shared slot is looked at.
  if (cached) return std::unexpected(*cached);

  if (shared_model_) {
    if (!shared_model_->with([&](auto& slot) {
          if (slot) found = *slot;
        })) {
      return lock_error("failed to acquire shared model lock");
    }
    if (found) {
      std::shared_ptr<const EmbeddingModel> stored;
      // The first locked step filled the optional, and nothing empties it again, so it can be
      // dereferenced here. Another thread may have stored a model meanwhile; that one is kept and
      // returned.
      if (!model_.with([&](std::optional<OwnSlot>& slot) {
            if (!slot->model) slot->model = found;
            stored = slot->model;
          })) {
        return lock_error("failed to acquire model lock");
      }
      return stored;
    }
  }

  auto loaded = loader_(assets_);
  if (!loaded) {
    kModelStateLog.warn(fmt::format("failed to load embedding model: {}", loaded.error().message()),
                        {{"model", assets_.model_path.string()}});
    // The clock is read again, so the delay counts from the end of the failed load and not from
    // its start. If another thread has stored a model meanwhile, later calls ignore this failure,
    // because the model is checked first.
    if (!model_.with([&](std::optional<OwnSlot>& slot) {
          slot->failure = Failure{loaded.error(), clock_()};
        })) {
      return lock_error("failed to acquire model lock");
    }
    return std::unexpected(loaded.error());
  }
  std::shared_ptr<const EmbeddingModel> result;
  bool shared_broken = false;
  // Lock order: this state's slot, then the shared slot.
  if (!model_.with([&](std::optional<OwnSlot>& slot) {
        if (!slot->model) slot->model = *loaded;
        slot->failure.reset();
        result = slot->model;
        // Two states that load the same file at once each keep their own copy; the shared slot
        // takes the first, for states that ask later.
        if (shared_model_) {
          shared_broken = !shared_model_->with([&](auto& shared) {
            if (!shared) shared = *loaded;
          });
        }
      })) {
    return lock_error("failed to acquire model lock");
  }
  if (shared_broken) return lock_error("failed to acquire shared model lock");
  return result;
}

InferenceResult<std::vector<float>> ModelState::embed_text(const std::string& text) const {
  auto model = ensure_model();
  if (!model) return std::unexpected(model.error());
  return (*model)->embed_text(context_window_, text);
}

InferenceResult<std::vector<std::vector<float>>> ModelState::embed_batch(
    const std::vector<std::string>& texts) const {
  auto model = ensure_model();
  if (!model) return std::unexpected(model.error());
  return (*model)->embed_batch(context_window_, texts);
}

// The vector is computed between two locked steps, so concurrent first calls may each compute it,
// and all return the one stored first. An error is not stored, so the next call computes again.
InferenceResult<std::vector<float>> ModelState::ensure_reference_embedding(
    const std::shared_ptr<const EmbeddingModel>& model) const {
  std::optional<std::vector<float>> found;
  if (!reference_embedding_.with([&](auto& slot) { found = slot; })) {
    return lock_error("failed to acquire embedding lock");
  }
  if (found) return *found;
  auto computed = model->embed_text(context_window_, reference_text_);
  if (!computed) return std::unexpected(computed.error());
  std::vector<float> stored;
  if (!reference_embedding_.with([&](auto& slot) {
        if (!slot) slot = std::move(*computed);
        stored = *slot;
      })) {
    return lock_error("failed to acquire embedding lock");
  }
  return stored;
}

InferenceResult<std::tuple<std::vector<float>, std::vector<float>, std::string>>
ModelState::embed_for_similarity(const std::string& text) const {
  auto model = ensure_model();
  if (!model) return std::unexpected(model.error());
  auto reference = ensure_reference_embedding(*model);
  if (!reference) return std::unexpected(reference.error());
  auto query = (*model)->embed_text(context_window_, text);
  if (!query) return std::unexpected(query.error());
  return std::tuple{std::move(*query), std::move(*reference), assets_.model_path.string()};
}

std::vector<InferenceResult<std::vector<float>>> ModelState::embed_queries(
    const std::vector<std::string>& texts) const {
  std::vector<InferenceResult<std::vector<float>>> out;
  out.reserve(texts.size());
  const auto one = [this](const std::string& text) -> InferenceResult<std::vector<float>> {
    auto similar = embed_for_similarity(text);
    if (!similar) return std::unexpected(similar.error());
    return std::move(std::get<0>(*similar));
  };
  if (texts.size() > 1) {
    // The vector itself is not used. This call makes a model or reference failure fail all texts,
    // just as embed_for_similarity would for each one alone.
    auto reference = reference_embedding();
    if (!reference) {
      for (std::size_t i = 0; i < texts.size(); ++i)
        out.emplace_back(std::unexpected(reference.error()));
      return out;
    }
    auto vectors = embed_batch(texts);
    // A failed batch or a wrong count falls through to the loop below. If the second of three
    // texts is the bad one, the loop gives two vectors and one error, still in input order.
    if (vectors && vectors->size() == texts.size()) {
      for (auto& v : *vectors) out.emplace_back(std::move(v));
      return out;
    }
    // A text the batch failed on fails alone, and the others still get their vectors.
  }
  for (const auto& text : texts) out.push_back(one(text));
  return out;
}

InferenceResult<std::vector<float>> ModelState::reference_embedding() const {
  auto model = ensure_model();
  if (!model) return std::unexpected(model.error());
  return ensure_reference_embedding(*model);
}

}  // namespace plovrek::signals::embedding
