#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signals/embedding/model_state.hpp"

namespace plovrek::signals::embedding {

// The embeddings one embedding evaluator needs, computed ahead in one batch per model key and
// context window.
struct EmbeddingBatchSpec {
  std::shared_ptr<ModelState> model_state;
  std::string model_key;
  std::vector<std::string> texts;
  std::uint64_t context_window = 0;
};

// An evaluator whose embeddings can be precomputed. `batch_spec` has no side effects.
class EmbeddingBatchProvider {
 public:
  virtual ~EmbeddingBatchProvider() = default;
  virtual EmbeddingBatchSpec batch_spec() const = 0;
};

}  // namespace plovrek::signals::embedding
