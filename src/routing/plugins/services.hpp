#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "routing/plugins/embedding_scorer.hpp"
#include "routing/plugins/semantic_cache_store.hpp"

namespace plovrek::utils::async {
class Semaphore;
}
namespace plovrek::signals::embedding {
class ModelState;
}

namespace plovrek::routing::plugins {

// What the plugins of every rule share, built once with the application state: the inference
// gate, the embedding model of the filters and the semantic cache, the one semantic-cache store
// and the filters' reference scorers (so each filter's references are embedded once).
struct PluginServices {
  // Absent: embeddings run without a permit.
  std::shared_ptr<utils::async::Semaphore> inference_semaphore;
  // Absent: the filters score without embeddings and the semantic cache never hits.
  std::shared_ptr<signals::embedding::ModelState> embedding_model;
  std::shared_ptr<SemanticCacheStore> semantic_cache =
      std::make_shared<SemanticCacheStore>(kDefaultSemanticCacheMaxEntries);
  // Absent without an embedding model.
  std::shared_ptr<const EmbeddingScorer> jailbreak_scorer;
  std::shared_ptr<const EmbeddingScorer> pii_scorer;
};

// The services over this gate and model, with a store of `semantic_cache_max_entries` entries
// (the store's default when absent).
PluginServices make_plugin_services(std::shared_ptr<utils::async::Semaphore> inference_semaphore,
                                    std::shared_ptr<signals::embedding::ModelState> embedding_model,
                                    std::optional<std::size_t> semantic_cache_max_entries);

}  // namespace plovrek::routing::plugins
