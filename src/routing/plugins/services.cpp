/*
 * Assembles the objects that plugins share, passing one inference gate and one embedding model to
 * both reference scorers. Without a model the scorers stay null, and without an entry limit the
 * store made by the struct's own initializer remains.
 */
#include "routing/plugins/services.hpp"

#include "routing/plugins/reference_scorer.hpp"

namespace plovrek::routing::plugins {

PluginServices make_plugin_services(std::shared_ptr<utils::async::Semaphore> inference_semaphore,
                                    std::shared_ptr<signals::embedding::ModelState> embedding_model,
                                    std::optional<std::size_t> semantic_cache_max_entries) {
  PluginServices services;
  if (semantic_cache_max_entries) {
    services.semantic_cache = std::make_shared<SemanticCacheStore>(*semantic_cache_max_entries);
  }
  if (embedding_model) {
    services.jailbreak_scorer = std::make_shared<ReferenceEmbeddingScorer>(
        embedding_model, jailbreak_references(), inference_semaphore);
    services.pii_scorer = std::make_shared<ReferenceEmbeddingScorer>(
        embedding_model, pii_references(), inference_semaphore);
  }
  // The moves come last because the scorers above copy both pointers; moving earlier would hand
  // them null.
  services.inference_semaphore = std::move(inference_semaphore);
  services.embedding_model = std::move(embedding_model);
  return services;
}

}  // namespace plovrek::routing::plugins
