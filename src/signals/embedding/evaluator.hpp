#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/embedding_cache.hpp"
#include "config/schema/signals.hpp"
#include "signals/embedding/batch_provider.hpp"
#include "signals/embedding/model.hpp"
#include "signals/embedding/model_state.hpp"
#include "signals/evaluator.hpp"
#include "signals/models.hpp"

namespace plovrek::signals::embedding {

using config::schema::EmbeddingAggregation;

// How close a request's text is to the phrases configured for one embedding signal: the
// similarity (cos + 1) / 2 to the reference text, or aggregated over the candidates; matched
// when it reaches the threshold. Immutable and shared between requests.
class EmbeddingSignalEvaluator : public SignalEvaluator, public EmbeddingBatchProvider {
 public:
  struct Built {
    std::vector<std::shared_ptr<EmbeddingSignalEvaluator>> evaluators;
    std::size_t model_instances = 0;
    std::size_t signals = 0;
  };

  EmbeddingSignalEvaluator(std::string name, std::shared_ptr<ModelState> model_state,
                           cache::EmbeddingCache embedding_cache, std::string model_key,
                           std::optional<std::vector<std::string>> candidates, float threshold,
                           EmbeddingAggregation aggregation);

  // One evaluator per signal, in order; signals whose models resolve to the same weight file
  // share one model slot. Resolves (downloads) model files; loads no model.
  static InferenceResult<Built> build_shared(
      const std::vector<config::schema::EmbeddingSignal>& signals,
      std::optional<std::uint64_t> cache_capacity);

  std::string_view signal_name() const override { return name_; }
  std::string_view signal_type() const override { return "embedding"; }
  boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const override;
  EmbeddingBatchSpec batch_spec() const override;

  const std::shared_ptr<ModelState>& model_state() const { return model_state_; }
  const std::string& model_key() const { return model_key_; }
  const std::optional<std::vector<std::string>>& candidates() const { return candidates_; }
  float threshold() const { return threshold_; }
  EmbeddingAggregation aggregation() const { return aggregation_; }

 private:
  std::string name_;
  std::shared_ptr<ModelState> model_state_;
  cache::EmbeddingCache embedding_cache_;
  std::string model_key_;
  std::optional<std::vector<std::string>> candidates_;
  float threshold_;
  EmbeddingAggregation aggregation_;
};

using SharedEmbeddingMap = std::shared_ptr<utils::async::Mutex<EmbeddingMap>>;

boost::asio::awaitable<std::optional<std::vector<float>>> get_shared_embedding(
    SharedEmbeddingMap map, std::string key);
boost::asio::awaitable<void> insert_shared_embedding(SharedEmbeddingMap map, std::string key,
                                                     std::vector<float> embedding);

// Builds the evaluators and registers each as a signal evaluator and then as a batch
// provider; nothing is registered when one signal fails.
InferenceResult<void> register_embedding_evaluators_with_cache_capacity(
    EvaluatorRegistry& registry, const std::vector<config::schema::EmbeddingSignal>& signals,
    std::optional<std::uint64_t> cache_capacity);

}  // namespace plovrek::signals::embedding
