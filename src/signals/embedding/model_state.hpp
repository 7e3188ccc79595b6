#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "signals/batch_queue.hpp"
#include "signals/embedding/model.hpp"
#include "signals/embedding/model_files.hpp"
#include "signals/models.hpp"

namespace plovrek::signals::embedding {

// A value behind a mutex that is held only to read or write it. An exception that
// leaves a locked section marks the slot broken; every later use then fails.
template <class T>
class LockedSlot {
 public:
  // Runs `fn(std::optional<T>&)` under the lock; false when the slot is broken.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      fn(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::optional<T> value_;
};

// One loaded model shared by every state whose weight file is the same.
using SharedModelSlot = LockedSlot<std::shared_ptr<const EmbeddingModel>>;

// A lazily loaded, shareable sentence-embedding model. Its operations block (they may
// load the model first), so callers run them on the blocking pool through the
// inference gate. Loading and inference run outside every lock; the first model stored
// wins. A failed load is remembered for kLoadRetryDelay: calls within it get the same
// error without touching the disk, then one call tries again.
class ModelState {
 public:
  static constexpr std::chrono::seconds kLoadRetryDelay{60};
  using Loader = std::function<InferenceResult<std::shared_ptr<const EmbeddingModel>>(ModelAssets)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `loader` and `clock` are seams for tests; by default EmbeddingModel::new_with_device
  // and the steady clock.
  ModelState(ModelAssets assets, std::string reference_text, std::size_t context_window,
             std::shared_ptr<SharedModelSlot> shared_model, Loader loader = {}, Clock clock = {});
  virtual ~ModelState() = default;

  InferenceResult<std::shared_ptr<const EmbeddingModel>> ensure_model() const;
  virtual InferenceResult<std::vector<float>> embed_text(const std::string& text) const;
  // One vector per text, in input order, from one batched pass.
  virtual InferenceResult<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::string>& texts) const;
  InferenceResult<std::vector<float>> ensure_reference_embedding(
      const std::shared_ptr<const EmbeddingModel>& model) const;
  // The text's embedding, the reference embedding and the weight file as text.
  virtual InferenceResult<std::tuple<std::vector<float>, std::vector<float>, std::string>>
  embed_for_similarity(const std::string& text) const;
  // The reference text's embedding, loading the model first when needed.
  virtual InferenceResult<std::vector<float>> reference_embedding() const;
  // Each text's embedding as `embed_for_similarity` gives it (failing where it fails), computed
  // in one batched pass when there are several.
  std::vector<InferenceResult<std::vector<float>>> embed_queries(
      const std::vector<std::string>& texts) const;

  // Queries of concurrent requests that wait for the inference gate, run as one batch.
  using QueryQueue = concurrency::BatchQueue<std::string, InferenceResult<std::vector<float>>>;
  QueryQueue& query_queue() const { return queries_; }

  const ModelAssets& assets() const { return assets_; }
  const std::string& reference_text() const { return reference_text_; }
  std::size_t context_window() const { return context_window_; }

 protected:
  // For test doubles that override the virtual operations.
  ModelState() = default;
  ModelState(std::string reference_text, std::size_t context_window)
      : reference_text_(std::move(reference_text)),
        context_window_(context_window == 0 ? 1 : context_window) {}

 private:
  struct Failure {
    SignalEvaluationError error;
    std::chrono::steady_clock::time_point at;
  };
  struct OwnSlot {
    std::shared_ptr<const EmbeddingModel> model;
    std::optional<Failure> failure;
  };

  ModelAssets assets_;
  std::string reference_text_;
  std::size_t context_window_ = 1;
  std::shared_ptr<SharedModelSlot> shared_model_;
  Loader loader_;
  Clock clock_;
  mutable LockedSlot<OwnSlot> model_;
  mutable LockedSlot<std::vector<float>> reference_embedding_;
  mutable QueryQueue queries_{concurrency::kTextBatch, concurrency::text_bytes};
};

}  // namespace plovrek::signals::embedding
