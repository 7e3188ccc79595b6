/*
 * Scores a request's text by the cosine similarity between its embedding and those of configured
 * candidates, or of a single reference text when there are none. Each embedding is looked up in a
 * map shared through the request context before it is computed, and new ones are written back for
 * the other evaluators. Model work waits for the inference semaphore. The building code groups
 * signals by resolved model path so that they share one model slot, and registers each evaluator
 * both for evaluation and for precomputing its embeddings.
 */
#include "signals/embedding/evaluator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "cache/keys.hpp"
#include "signals/concurrency.hpp"
#include "signals/embedding/model_files.hpp"
#include "utils/log.hpp"

namespace plovrek::signals::embedding {

namespace asio = boost::asio;

namespace {

const utils::log::Logger kLog{"plovrek::signals"};

constexpr std::uint64_t kDefaultCacheCapacity = 1000;
constexpr std::size_t kDefaultContextWindow = 512;

using Embedding = std::vector<float>;

// Everything one evaluation needs, copied so that it borrows neither the evaluator nor the
// context.
struct Evaluation {
  cache::EmbeddingCache cache;
  std::string name;
  std::string model_key;
  std::optional<std::vector<std::string>> candidates;
  std::shared_ptr<ModelState> state;
  float threshold;
  EmbeddingAggregation aggregation;
  std::string text;
  SharedEmbeddingMap map;
  std::shared_ptr<utils::async::Semaphore> semaphore;
};

// Both scales travel together: the similarity decides the result, while the raw cosine is only
// reported in the metadata.
struct Pair {
  float similarity;
  float cosine;
};

// Maps a cosine from -1..1 to 0..1, so -1 gives 0, 0 gives 0.5 and 0.6 gives 0.8. The clamp
// absorbs rounding that lands slightly outside the range.
float to_unit(float cosine) { return std::clamp((cosine + 1.0f) * 0.5f, 0.0f, 1.0f); }

SignalEvaluationError length_mismatch(std::size_t query, std::size_t other) {
  return SignalEvaluationError::inference(
      fmt::format("embedding length mismatch: {} vs {}", query, other));
}

// The query's embedding, batched with the queries of other requests that wait for the gate at
// the same time.
asio::awaitable<std::expected<Embedding, std::string>> compute_query(
    std::shared_ptr<ModelState> state, std::string text,
    std::shared_ptr<utils::async::Semaphore> semaphore) {
  auto run_batch = [state](std::vector<std::string>& texts) { return state->embed_queries(texts); };
  auto joined =
      co_await state->query_queue().submit(std::move(semaphore), std::move(text), run_batch);
  // The outer error means the queued job did not complete, the inner one that the model failed.
  // Both become strings, the error type that the cache computation uses.
  if (!joined) {
    co_return std::unexpected(
        SignalEvaluationError::inference("embedding task join failed").to_string());
  }
  if (!*joined) co_return std::unexpected(joined->error().to_string());
  co_return std::move(**joined);
}

// Takes its input by value so that the frame owns everything across suspensions. The query
// embedding comes first because both branches below compare against it.
asio::awaitable<EvaluationOutcome> run(Evaluation e) {
  const std::size_t window = e.state->context_window();
  // The text, the model key and the window together identify an embedding, since another model or
  // window can give a different vector for the same text.
  cache::EmbeddingCacheKey query_key{e.text, e.model_key, window};
  const std::string query_key_text = query_key.to_string_key();

  Embedding query;
  if (auto shared = co_await get_shared_embedding(e.map, query_key_text)) {
    query = std::move(*shared);
  } else {
    // Handed to the cache as a closure, so the model work can be left out when the cache already
    // has the vector. It owns copies because e.text is still in use here.
    cache::EmbeddingCache::Computation compute = [state = e.state, text = e.text,
                                                  semaphore = e.semaphore]() {
      return compute_query(state, text, semaphore);
    };
    auto computed = co_await e.cache.get_or_compute(query_key, std::move(compute));
    if (!computed) {
      co_return std::unexpected(SignalEvaluationError::inference(
          fmt::format("embedding cache failed: {}", computed.error())));
    }
    query = std::move(*computed);
    // Written only after a successful computation, so failures never enter the shared map.
    co_await insert_shared_embedding(e.map, query_key_text, query);
  }

  float score = 0.0f;
  float cosine = 0.0f;
  std::optional<std::size_t> candidate_count;

  // An empty candidate list is treated like a missing one. Past this check there is at least one
  // candidate, which the averaging and the maximum below rely on.
  if (!e.candidates || e.candidates->empty()) {
    // The reference embedding is requested on the inference pool under a permit, since obtaining
    // it may need the model.
    auto job = [state = e.state]() { return state->reference_embedding(); };
    auto joined = co_await concurrency::run_gated_blocking(e.semaphore, std::move(job));
    if (!joined) {
      co_return std::unexpected(
          SignalEvaluationError::inference("reference embedding task join failed"));
    }
    if (!*joined) co_return std::unexpected(joined->error());
    const Embedding& reference = **joined;
    // Vectors of different lengths cannot be compared, so this is reported as an error before the
    // similarity is taken.
    if (query.size() != reference.size()) {
      co_return std::unexpected(length_mismatch(query.size(), reference.size()));
    }
    cosine = cosine_similarity(query, reference);
    score = to_unit(cosine);
  } else {
    const auto& candidates = *e.candidates;
    struct Missing {
      std::size_t index;
      cache::EmbeddingCacheKey key;
      std::string key_text;
    };
    // One slot per candidate keeps the configured order, whichever embeddings turn out to be
    // missing.
    std::vector<std::optional<Embedding>> slots(candidates.size());
    std::vector<Missing> missing;
    std::vector<std::string> missing_texts;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      cache::EmbeddingCacheKey key{candidates[i], e.model_key, window};
      std::string key_text = key.to_string_key();
      if (auto shared = co_await get_shared_embedding(e.map, key_text)) {
        slots[i] = std::move(*shared);
      } else {
        // The two lists grow in step, so entry m of the batch result belongs to missing[m]. With
        // candidates A, B and C and only B in the map, vectors[1] ends up in slots[2].
        missing_texts.push_back(candidates[i]);
        missing.push_back({i, std::move(key), std::move(key_text)});
      }
    }
    // All the missing candidates go into one job, which takes a single permit instead of one for
    // each text.
    if (!missing.empty()) {
      auto job = [state = e.state, texts = std::move(missing_texts)]() {
        return state->embed_batch(texts);
      };
      auto joined = co_await concurrency::run_gated_blocking(e.semaphore, std::move(job));
      if (!joined) {
        co_return std::unexpected(
            SignalEvaluationError::inference("candidate batch embedding task join failed"));
      }
      if (!*joined) co_return std::unexpected(joined->error());
      auto& vectors = **joined;
      // The loop below pairs vectors with candidates by position, so a differing count must stop
      // here.
      if (vectors.size() != missing.size()) {
        co_return std::unexpected(
            SignalEvaluationError::inference("candidate batch embedding size mismatch"));
      }
      for (std::size_t m = 0; m < missing.size(); ++m) {
        // The cache and the map receive the vector before it is moved into its slot. Moving it
        // earlier would leave them an empty one.
        co_await e.cache.insert(missing[m].key, vectors[m]);
        co_await insert_shared_embedding(e.map, missing[m].key_text, vectors[m]);
        slots[missing[m].index] = std::move(vectors[m]);
      }
    }

    std::vector<Pair> pairs;
    pairs.reserve(slots.size());
    for (const auto& slot : slots) {
      // The slot is dereferenced without a test because each was filled either from the map or
      // from the batch.
      if (slot->size() != query.size()) {
        co_return std::unexpected(length_mismatch(query.size(), slot->size()));
      }
      const float c = cosine_similarity(query, *slot);
      pairs.push_back({to_unit(c), c});
    }

    // The mean is taken on both scales. Cosines of 0.2 and 0.6 have similarities of 0.6 and 0.8,
    // which gives a score of 0.7 and a reported cosine of 0.4.
    if (e.aggregation == EmbeddingAggregation::Avg) {
      float similarity_sum = 0.0f;
      float cosine_sum = 0.0f;
      for (const auto& pair : pairs) {
        similarity_sum += pair.similarity;
        cosine_sum += pair.cosine;
      }
      const auto n = static_cast<float>(pairs.size());
      score = similarity_sum / n;
      cosine = cosine_sum / n;
    } else {
      // Among equal similarities the last one wins.
      const Pair* chosen = &pairs.front();
      // Similarities of 0.8, 0.9 and 0.9 select the third pair, and the reported cosine is taken
      // from that same pair.
      for (const auto& pair : pairs) {
        if (!(chosen->similarity > pair.similarity)) chosen = &pair;
      }
      score = chosen->similarity;
      cosine = chosen->cosine;
    }
    // Set only in this branch, so the aggregation metadata below is left out when a reference text
    // was used.
    candidate_count = pairs.size();
  }

  // The threshold is inclusive and applies to the 0..1 similarity, not to the cosine: a threshold
  // of 0.8 asks for a cosine of about 0.6.
  SignalEvaluationResult result =
      SignalEvaluationResult(e.name, score, score >= e.threshold)
          .with_metadata("cosine_similarity", fmt::format("{:.4f}", cosine))
          .with_metadata("threshold", fmt::format("{:.4f}", e.threshold))
          .with_metadata("model", e.model_key);
  if (candidate_count) {
    result = std::move(result)
                 .with_metadata("aggregation_method",
                                std::string(config::schema::display_name(e.aggregation)))
                 .with_metadata("candidate_count", std::to_string(*candidate_count));
  }
  co_return result;
}

}  // namespace

EmbeddingSignalEvaluator::EmbeddingSignalEvaluator(
    std::string name, std::shared_ptr<ModelState> model_state,
    cache::EmbeddingCache embedding_cache, std::string model_key,
    std::optional<std::vector<std::string>> candidates, float threshold,
    EmbeddingAggregation aggregation)
    : name_(std::move(name)),
      model_state_(std::move(model_state)),
      embedding_cache_(std::move(embedding_cache)),
      model_key_(std::move(model_key)),
      candidates_(std::move(candidates)),
      threshold_(threshold),
      aggregation_(aggregation) {}

// Copies the evaluator's settings and the context's fields, in the member order of Evaluation
// because the initialization is positional.
asio::awaitable<EvaluationOutcome> EmbeddingSignalEvaluator::evaluate(
    const SignalEvaluationContext& ctx) const {
  Evaluation e{embedding_cache_, name_,        model_key_, candidates_,    model_state_,
               threshold_,       aggregation_, ctx.text,   ctx.embeddings, ctx.inference_semaphore};
  co_return co_await run(std::move(e));
}

// Reports the same model key and window that run puts into its lookup keys, so that embeddings
// computed ahead can be found under them.
EmbeddingBatchSpec EmbeddingSignalEvaluator::batch_spec() const {
  EmbeddingBatchSpec spec;
  spec.model_state = model_state_;
  spec.model_key = model_key_;
  spec.texts =
      candidates_ ? *candidates_ : std::vector<std::string>{model_state_->reference_text()};
  spec.context_window = model_state_->context_window();
  return spec;
}

// Nothing is registered here: the first invalid signal discards the whole set. Signals whose
// models resolve to the same path share a slot, but each has its own ModelState with its reference
// text and window.
InferenceResult<EmbeddingSignalEvaluator::Built> EmbeddingSignalEvaluator::build_shared(
    const std::vector<config::schema::EmbeddingSignal>& signals,
    std::optional<std::uint64_t> cache_capacity) {
  std::map<std::string, std::shared_ptr<SharedModelSlot>> slots;
  Built built;
  built.evaluators.reserve(signals.size());
  for (const auto& signal : signals) {
    auto first = resolve_model_assets(signal.model);
    if (!first) return std::unexpected(first.error());
    // The first signal for a path creates an empty entry, which the next line fills. Later signals
    // with that path find the slot already there. References into a std::map stay valid when other
    // entries are added.
    auto& slot = slots[first->model_path.string()];
    if (!slot) slot = std::make_shared<SharedModelSlot>();

    std::string name = "embedding." + signal.name;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(signal.threshold >= 0.0f && signal.threshold <= 1.0f)) {
      return std::unexpected(
          SignalEvaluationError::inference("embedding threshold must be between 0.0 and 1.0"));
    }
    std::size_t window = kDefaultContextWindow;
    if (signal.context_window) {
      // A configured window of 0 is raised to 1.
      window = static_cast<std::size_t>(std::max<std::uint64_t>(*signal.context_window, 1));
    }
    // The first candidate takes precedence over the configured reference text, and the signal's
    // name is the last resort.
    std::string reference_text = signal.name;
    if (signal.candidates && !signal.candidates->empty()) {
      reference_text = signal.candidates->front();
    } else if (signal.reference_text) {
      reference_text = *signal.reference_text;
    }

    auto assets = resolve_model_assets(signal.model);
    if (!assets) return std::unexpected(assets.error());
    // The path must be read before the assets are moved into the state on the next statement.
    std::string model_key = assets->model_path.string();
    auto state =
        std::make_shared<ModelState>(std::move(*assets), std::move(reference_text), window, slot);
    // Each evaluator gets a cache of its own with the full capacity, so the capacity applies to
    // each signal and not to all of them together.
    built.evaluators.push_back(std::make_shared<EmbeddingSignalEvaluator>(
        std::move(name), std::move(state),
        cache::EmbeddingCache(cache_capacity.value_or(kDefaultCacheCapacity)), std::move(model_key),
        signal.candidates, signal.threshold,
        signal.aggregation_method.value_or(EmbeddingAggregation::Max)));
  }
  // Counts distinct model paths: three signals over two paths give 2 instances and 3 signals.
  built.model_instances = slots.size();
  built.signals = signals.size();
  return built;
}

asio::awaitable<std::optional<std::vector<float>>> get_shared_embedding(SharedEmbeddingMap map,
                                                                        std::string key) {
  auto guard = co_await map->lock();
  auto found = guard->find(key);
  if (found == guard->end()) co_return std::nullopt;
  // Returns a copy, so the caller keeps no reference into the map once the lock is released.
  co_return found->second;
}

asio::awaitable<void> insert_shared_embedding(SharedEmbeddingMap map, std::string key,
                                              std::vector<float> embedding) {
  auto guard = co_await map->lock();
  // An existing entry is replaced, so two evaluators that computed the same key simply leave the
  // later vector.
  guard->insert_or_assign(std::move(key), std::move(embedding));
}

// The registry changes only after all signals have been built, so an error leaves it as it was.
InferenceResult<void> register_embedding_evaluators_with_cache_capacity(
    EvaluatorRegistry& registry, const std::vector<config::schema::EmbeddingSignal>& signals,
    std::optional<std::uint64_t> cache_capacity) {
  auto built = EmbeddingSignalEvaluator::build_shared(signals, cache_capacity);
  if (!built) return std::unexpected(built.error());
  for (const auto& evaluator : built->evaluators) {
    // The same object goes into both lists: one for evaluation, the other for computing its
    // embeddings ahead.
    registry.add_evaluator(evaluator);
    registry.add_embedding_provider(evaluator);
  }
  // Fewer instances than signals means that at least two signals share a model path. An empty
  // signal list logs nothing.
  if (built->model_instances < built->signals) {
    kLog.info(
        fmt::format("Embedding model sharing enabled: {} signal(s) share {} model instance(s)",
                    built->signals, built->model_instances));
  }
  return {};
}

}  // namespace plovrek::signals::embedding
