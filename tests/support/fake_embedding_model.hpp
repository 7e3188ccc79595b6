/*
 * Stands in for an embedding model and a batch provider, so that batching code can be tested
 * without real inference. Vectors follow from the text alone, and the mode chosen at construction
 * picks success or one kind of failure.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals/embedding/batch_provider.hpp"
#include "signals/embedding/model_state.hpp"

namespace plovrek::testing {

// An embedding model that returns deterministic vectors and records every batch it is given.
class FakeEmbeddingModel : public signals::embedding::ModelState {
 public:
  enum class Mode { Ok, Fail, Throw, ShortBatch };

  explicit FakeEmbeddingModel(Mode mode = Mode::Ok) : mode_(mode) {}

  // A vector that depends only on the text: its length, then the first byte.
  static std::vector<float> vector_for(const std::string& text) {
    // "hi" gives {2, 104}. The cast to unsigned char keeps bytes from 0x80 up from turning
    // negative.
    return {static_cast<float>(text.size()),
            text.empty() ? 0.0f : static_cast<float>(static_cast<unsigned char>(text[0]))};
  }

  std::expected<std::vector<std::vector<float>>, signals::SignalEvaluationError> embed_batch(
      const std::vector<std::string>& texts) const override {
    {
      // Recorded before the mode is looked at, so failing and throwing calls count too.
      std::lock_guard lock(mutex_);
      batches_.push_back(texts);
    }
    switch (mode_) {
      case Mode::Fail:
        return std::unexpected(signals::SignalEvaluationError::inference("fake model failed"));
      case Mode::Throw:
        throw std::runtime_error("fake model threw");
      case Mode::ShortBatch:
      case Mode::Ok:
        break;
    }
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vector_for(t));
    // Three texts give two vectors, which breaks the one-vector-per-text rule on purpose.
    if (mode_ == Mode::ShortBatch && !out.empty()) out.pop_back();
    return out;
  }

  // Returns a copy, so callers can read it while other threads add batches.
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

 private:
  Mode mode_;
  // Mutable because embed_batch is const but still records.
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> batches_;
};

// A provider with a fixed batch spec.
class FakeBatchProvider : public signals::embedding::EmbeddingBatchProvider {
 public:
  explicit FakeBatchProvider(signals::embedding::EmbeddingBatchSpec spec)
      : spec_(std::move(spec)) {}
  signals::embedding::EmbeddingBatchSpec batch_spec() const override { return spec_; }

 private:
  signals::embedding::EmbeddingBatchSpec spec_;
};

}  // namespace plovrek::testing
