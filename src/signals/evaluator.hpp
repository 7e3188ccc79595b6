#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "signals/embedding/batch_provider.hpp"
#include "signals/embedding/model_state.hpp"
#include "signals/models.hpp"

namespace plovrek::signals {

using EvaluationOutcome = std::expected<SignalEvaluationResult, SignalEvaluationError>;

// One signal of the configuration. Shared between requests and used from any thread.
class SignalEvaluator {
 public:
  virtual ~SignalEvaluator() = default;
  // The signal key: type, a dot and the configured name ("keyword.billing").
  virtual std::string_view signal_name() const = 0;
  // "keyword", "language", "latency", "embedding", "domain", ...
  virtual std::string_view signal_type() const = 0;
  virtual boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const = 0;
  // Whether evaluating is plain computation of a few microseconds that awaits no inference,
  // upstream call or other thread: the registry then calls evaluate_inline() on the caller's
  // thread rather than starting a task, and such an evaluator's evaluate() returns the same.
  virtual bool is_inline() const { return false; }
  // The evaluation of an inline evaluator as a plain call. An evaluator that is not inline is
  // never asked; it answers with an error.
  virtual EvaluationOutcome evaluate_inline(const SignalEvaluationContext& ctx) const;
};

// A signal that is plain computation: evaluate_inline() is its evaluation, which evaluate()
// returns too.
class InlineSignalEvaluator : public SignalEvaluator {
 public:
  bool is_inline() const final { return true; }
  boost::asio::awaitable<EvaluationOutcome> evaluate(
      const SignalEvaluationContext& ctx) const final;
  EvaluationOutcome evaluate_inline(const SignalEvaluationContext& ctx) const override = 0;
};

// Every evaluator start-up built, in registration order, plus the embedding batch providers.
// Filled once, then shared read-only.
class EvaluatorRegistry {
 public:
  void add_evaluator(std::shared_ptr<const SignalEvaluator> evaluator);
  void add_embedding_provider(std::shared_ptr<const embedding::EmbeddingBatchProvider> provider);

  const std::vector<std::shared_ptr<const SignalEvaluator>>& evaluators() const {
    return evaluators_;
  }
  const std::vector<std::shared_ptr<const embedding::EmbeddingBatchProvider>>& embedding_providers()
      const {
    return embedding_providers_;
  }
  // Whether an evaluator of this signal type is registered: the context parts only some types
  // read (the preference context, the follow-up message, the candidate models) are built for
  // them alone.
  bool has_signal_type(std::string_view type) const;

  // Precomputes the embedding batches, then runs every evaluator, each as its own task on a copy
  // of the context, except the inline ones, which run meanwhile on the caller's coroutine; gathers
  // the results in registration order, failures as error records (an evaluator that throws as a
  // task panic). Never fails, logs nothing, has no time-out.
  boost::asio::awaitable<SignalEvaluationCollection> evaluate_all(
      SignalEvaluationContext ctx) const;

  // Embeds, in one gated job per model key and context window, the providers' texts and the
  // request text that the context's embeddings map does not hold yet. A failed batch is dropped.
  // The providers' texts come from the configuration: their vectors are kept after the first
  // batch that embedded them, so later requests embed only their own text.
  boost::asio::awaitable<void> precompute_embedding_batches(
      const SignalEvaluationContext& ctx) const;

  // The model state of the first provider, handed to the plugins.
  std::shared_ptr<embedding::ModelState> first_embedding_model_state() const;

 private:
  std::vector<std::shared_ptr<const SignalEvaluator>> evaluators_;
  std::vector<std::shared_ptr<const embedding::EmbeddingBatchProvider>> embedding_providers_;

  // Vectors of configuration texts by embedding key; never holds a request's own text.
  struct ConfigEmbeddings {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<float>> vectors;
  };
  std::shared_ptr<ConfigEmbeddings> config_embeddings_ = std::make_shared<ConfigEmbeddings>();
};

}  // namespace plovrek::signals
