/*
 * Runs the registered signal evaluators for one request and gathers their results and errors into
 * one collection. Before that, evaluate_all() has the embedding vectors the providers ask for put
 * into the context's map. That step takes vectors from the request's map or from the registry's
 * memo of configuration texts, and embeds only what is left. Evaluators that wait on other work
 * are spawned as tasks, inline ones run on the caller's coroutine, and both end in the same Joined
 * form, so one loop can sort them into results and errors.
 */
#include "signals/evaluator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/keys.hpp"
#include "metrics/collectors.hpp"
#include "signals/concurrency.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::signals {

namespace asio = boost::asio;

namespace {

// One group of providers with the same model key and context window. The spec is the first
// provider's and supplies the model state; the texts are those of the whole group.
struct Batch {
  embedding::EmbeddingBatchSpec spec;
  std::vector<std::string> texts;
};

using Joined = std::expected<EvaluationOutcome, utils::async::JoinError>;

// One evaluator of a run: its task, or the outcome it had inline.
struct StartedEvaluator {
  std::string name;
  std::string type;
  utils::async::JoinHandle<EvaluationOutcome> task;
  // Set at once for an inline evaluator, whose task handle stays empty; for the others it is
  // filled when the task is joined.
  std::optional<Joined> done;
};

// Reached only when the evaluation returns, so an error outcome is timed but a throw is not.
void observe_duration(const SignalEvaluator& evaluator, const SignalEvaluationContext& ctx,
                      std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  metrics::collectors::observe_signal_duration(evaluator.signal_type(), ctx.user_id, seconds);
}

asio::awaitable<EvaluationOutcome> timed_evaluation(const SignalEvaluator& evaluator,
                                                    const SignalEvaluationContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  EvaluationOutcome outcome = co_await evaluator.evaluate(ctx);
  observe_duration(evaluator, ctx, start);
  co_return outcome;
}

// The evaluator and the context are taken by value so that they live in this coroutine's frame.
// The references passed on stay valid because the frame waits for the inner coroutine.
asio::awaitable<EvaluationOutcome> run_evaluator(std::shared_ptr<const SignalEvaluator> evaluator,
                                                 SignalEvaluationContext ctx) {
  co_return co_await timed_evaluation(*evaluator, ctx);
}

// An inline evaluation, with a throw turned into the panic a task would have given.
Joined run_inline(const SignalEvaluator& evaluator, const SignalEvaluationContext& ctx) {
  try {
    const auto start = std::chrono::steady_clock::now();
    EvaluationOutcome outcome = evaluator.evaluate_inline(ctx);
    observe_duration(evaluator, ctx, start);
    return outcome;
  } catch (...) {
    return std::unexpected(utils::async::JoinError::from_exception(std::current_exception()));
  }
}

// The vectors of `missing`: the request's text alone (the configured texts are remembered after
// the first request) waits with the texts of concurrent requests for one batched job; anything
// else runs as one job of its own. Nothing when the job or any text failed.
asio::awaitable<std::optional<std::vector<std::vector<float>>>> embed_missing(
    std::shared_ptr<embedding::ModelState> state, const std::vector<std::string>& missing,
    const SignalEvaluationContext& ctx) {
  if (missing.size() == 1 && missing.front() == ctx.text) {
    // embed_queries gives one result per text, so a bad text from one request does not fail the
    // others in the batch.
    auto run_batch = [state](std::vector<std::string>& texts) {
      return state->embed_queries(texts);
    };
    auto joined =
        co_await state->query_queue().submit(ctx.inference_semaphore, missing.front(), run_batch);
    // The outer level says whether the job ran, the inner one whether the embedding succeeded;
    // both must hold before the vector is moved out.
    if (!joined || !*joined) co_return std::nullopt;
    std::vector<std::vector<float>> vectors;
    vectors.push_back(std::move(**joined));
    co_return vectors;
  }
  // Named: g++ 12 destroys a capturing lambda passed as a prvalue to a coroutine twice.
  auto job = [state, texts = missing]() { return state->embed_batch(texts); };
  auto outcome = co_await concurrency::run_gated_blocking(ctx.inference_semaphore, std::move(job));
  if (!outcome || !*outcome) co_return std::nullopt;
  co_return std::move(**outcome);
}

}  // namespace

EvaluationOutcome SignalEvaluator::evaluate_inline(const SignalEvaluationContext&) const {
  return std::unexpected(
      SignalEvaluationError::inference(fmt::format("{} is not evaluated inline", signal_name())));
}

asio::awaitable<EvaluationOutcome> InlineSignalEvaluator::evaluate(
    const SignalEvaluationContext& ctx) const {
  co_return evaluate_inline(ctx);
}

void EvaluatorRegistry::add_evaluator(std::shared_ptr<const SignalEvaluator> evaluator) {
  evaluators_.push_back(std::move(evaluator));
}

bool EvaluatorRegistry::has_signal_type(std::string_view type) const {
  return std::ranges::any_of(evaluators_,
                             [type](const auto& e) { return e->signal_type() == type; });
}

void EvaluatorRegistry::add_embedding_provider(
    std::shared_ptr<const embedding::EmbeddingBatchProvider> provider) {
  embedding_providers_.push_back(std::move(provider));
}

std::shared_ptr<embedding::ModelState> EvaluatorRegistry::first_embedding_model_state() const {
  if (embedding_providers_.empty()) return nullptr;
  // The provider's own state may be null as well, so a caller has to check the result even when
  // providers exist.
  return embedding_providers_.front()->batch_spec().model_state;
}

asio::awaitable<void> EvaluatorRegistry::precompute_embedding_batches(
    const SignalEvaluationContext& ctx) const {
  if (embedding_providers_.empty()) co_return;

  std::map<std::pair<std::string, std::uint64_t>, Batch> batches;
  for (const auto& provider : embedding_providers_) {
    auto spec = provider->batch_spec();
    auto key = std::pair{spec.model_key, spec.context_window};
    auto it = batches.find(key);
    if (it == batches.end()) {
      // Copied before the spec is moved into the batch, since the group's list grows and is
      // reordered separately.
      auto texts = spec.texts;
      it = batches.emplace(std::move(key), Batch{std::move(spec), std::move(texts)}).first;
    } else {
      it->second.texts.insert(it->second.texts.end(), spec.texts.begin(), spec.texts.end());
    }
  }

  auto memo = config_embeddings_;
  for (auto& [key, batch] : batches) {
    auto& texts = batch.texts;
    // unique() drops only neighbouring duplicates and the binary searches need order, so sorting
    // comes first. Providers' texts b, a, b with request text c give a, b as configuration texts
    // and a, b, c to embed.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // Taken before the request text is added, as it later decides what the memo may keep. A
    // request text equal to a configuration text counts as one.
    const std::vector<std::string> config_texts = texts;
    if (!std::binary_search(texts.begin(), texts.end(), ctx.text)) {
      texts.insert(std::upper_bound(texts.begin(), texts.end(), ctx.text), ctx.text);
    }

    std::vector<std::string> missing;
    std::vector<std::string> missing_keys;
    {
      // This block ends the hold on the request's map before the inference is awaited.
      auto map = co_await ctx.embeddings->lock();
      for (const auto& text : texts) {
        auto cache_key =
            cache::EmbeddingCacheKey{text, batch.spec.model_key, batch.spec.context_window}
                .to_string_key();
        if (map->contains(cache_key)) continue;
        {
          // The memo's mutex is a plain thread mutex, so no co_await may happen while it is held:
          // the coroutine could resume on another thread and unlock it there.
          std::lock_guard lock(memo->mutex);
          if (auto kept = memo->vectors.find(cache_key); kept != memo->vectors.end()) {
            map->insert_or_assign(std::move(cache_key), kept->second);
            continue;
          }
        }
        // Both lists grow together, so index i is the same text in each and in the computed
        // vectors.
        missing.push_back(text);
        missing_keys.push_back(std::move(cache_key));
      }
    }
    // With the memo empty, configuration texts a, b and request text c are all missing and run as
    // one job. The next request, with text d, finds a and b in the memo, so only d is missing and
    // it goes through the query queue.
    if (missing.empty() || !batch.spec.model_state) continue;

    auto computed = co_await embed_missing(batch.spec.model_state, missing, ctx);
    // A failed job, a failed batch or a wrong number of vectors stores nothing.
    if (!computed || computed->size() != missing.size()) continue;

    auto& vectors = *computed;
    {
      std::lock_guard lock(memo->mutex);
      // The memo copies keys and vectors here, before the loop below moves them into the request's
      // map. Leaving out the request's own text keeps the memo from growing with traffic.
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (std::binary_search(config_texts.begin(), config_texts.end(), missing[i])) {
          memo->vectors.insert_or_assign(missing_keys[i], vectors[i]);
        }
      }
    }
    auto map = co_await ctx.embeddings->lock();
    for (std::size_t i = 0; i < missing_keys.size(); ++i) {
      map->insert_or_assign(std::move(missing_keys[i]), std::move(vectors[i]));
    }
  }
}

asio::awaitable<SignalEvaluationCollection> EvaluatorRegistry::evaluate_all(
    SignalEvaluationContext ctx) const {
  // Must finish before any evaluator starts, as they may read the vectors it stores.
  co_await precompute_embedding_batches(ctx);

  const std::string user = ctx.user_id;
  auto executor = co_await asio::this_coro::executor;
  // The tasks start first, so that their inference and upstream calls run while the inline
  // evaluators compute.
  std::vector<StartedEvaluator> started;
  started.reserve(evaluators_.size());
  for (const auto& evaluator : evaluators_) {
    StartedEvaluator entry{
        std::string(evaluator->signal_name()), std::string(evaluator->signal_type()), {}, {}};
    metrics::collectors::increment_signal_extraction(entry.type, entry.name, user);
    if (!evaluator->is_inline()) {
      entry.task = utils::async::spawn(executor, run_evaluator(evaluator, ctx));
    }
    // One entry is added per evaluator, so the same index fits both lists in the next loop.
    started.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < evaluators_.size(); ++i) {
    if (evaluators_[i]->is_inline()) started[i].done = run_inline(*evaluators_[i], ctx);
  }

  SignalEvaluationCollection collection;
  std::vector<SignalEvaluationResult> pending;  // already in registration order
  for (auto& entry : started) {
    // Joining in registration order fixes the order of the output whichever task ends first; the
    // later tasks keep running during the wait.
    if (!entry.done) entry.done = co_await entry.task.join();
    Joined& joined = *entry.done;
    // A missing outcome means the evaluator threw. It becomes an error record under its own metric
    // label, and the other evaluators are still gathered.
    if (!joined) {
      metrics::collectors::increment_signal_errors(entry.type, "task_panic", user);
      collection.errors.push_back(
          {entry.name, SignalEvaluationError::inference(
                           fmt::format("join failure: {}", joined.error().to_string()))});
      continue;
    }
    auto& outcome = *joined;
    if (!outcome) {
      metrics::collectors::increment_signal_errors(entry.type, outcome.error().metric_label(),
                                                   user);
      collection.errors.push_back({entry.name, std::move(outcome.error())});
      continue;
    }
    if (outcome->matched) {
      metrics::collectors::increment_signal_match(entry.type, entry.name, user);
    }
    // Results that did not match are kept too; only the match counter depends on the flag.
    pending.push_back(std::move(*outcome));
  }

  for (auto& result : pending) {
    // The name is copied first because the result is moved away, and a refused insertion still
    // needs it for its error record. Such records come after those of failed evaluators.
    std::string name = result.name;
    auto inserted = collection.insert_result(std::move(result));
    if (!inserted) collection.errors.push_back({std::move(name), std::move(inserted.error())});
  }
  co_return collection;
}

}  // namespace plovrek::signals
