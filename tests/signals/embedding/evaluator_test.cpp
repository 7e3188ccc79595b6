/*
 * Checks how an embedding signal scores a request text against its candidates or a reference text,
 * and where the vectors come from. An evaluator looks first in the map kept with the request, then
 * in the cache, and only then asks the model. HandModel supplies chosen vectors and records its
 * calls, so a test can tell which source answered. The registry tests embed texts ahead of
 * evaluation and let waiting requests share a batch, while two tests register signals on a small
 * model from disk.
 */
#include "signals/embedding/evaluator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/spawn.hpp"

namespace plovrek::signals::embedding {
namespace {

using Embedding = std::vector<float>;

// A model whose vectors are chosen by hand per text; counts every model call.
class HandModel : public ModelState {
 public:
  HandModel(std::map<std::string, Embedding> vectors, std::string reference = "ref",
            std::size_t window = 512)
      : ModelState(std::move(reference), window), vectors_(std::move(vectors)) {}

  // Returns the query vector together with the reference vector, but counts as one query call and
  // leaves reference_calls alone.
  InferenceResult<std::tuple<Embedding, Embedding, std::string>> embed_for_similarity(
      const std::string& text) const override {
    ++query_calls;
    return std::tuple{vector(text), vector(reference_text()), std::string("hand")};
  }
  InferenceResult<Embedding> reference_embedding() const override {
    ++reference_calls;
    return vector(reference_text());
  }
  InferenceResult<std::vector<Embedding>> embed_batch(
      const std::vector<std::string>& texts) const override {
    // Calls may arrive from several threads, and push_back on a shared vector needs the lock. The
    // tests read batches without it once block_on has returned.
    std::lock_guard lock(mutex_);
    batches.push_back(texts);
    std::vector<Embedding> out;
    for (const auto& t : texts) out.push_back(vector(t));
    return out;
  }

  // The overrides are const, so the records they update have to be mutable.
  mutable std::atomic<int> query_calls{0};
  mutable std::atomic<int> reference_calls{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> batches;

 private:
  Embedding vector(const std::string& text) const {
    auto found = vectors_.find(text);
    // An unlisted text gets a zero vector with two components, the same length as the vectors of
    // three_candidates(), so it can be compared without a length error.
    return found == vectors_.end() ? Embedding{0, 0} : found->second;
  }
  std::map<std::string, Embedding> vectors_;
};

// Each evaluator gets a cache newly made here, so a test starts with nothing cached. The string
// "key" names the model and comes back in the metadata under "model".
std::shared_ptr<EmbeddingSignalEvaluator> make(std::shared_ptr<HandModel> model,
                                               std::optional<std::vector<std::string>> candidates,
                                               EmbeddingAggregation aggregation,
                                               float threshold = 0.5f) {
  return std::make_shared<EmbeddingSignalEvaluator>("embedding.test", std::move(model),
                                                    cache::EmbeddingCache(100), "key",
                                                    std::move(candidates), threshold, aggregation);
}

// Only three fields are set; the others keep their defaults until a test changes them.
config::schema::EmbeddingSignal signal(std::string name, std::string model, float threshold) {
  config::schema::EmbeddingSignal s;
  s.name = std::move(name);
  s.model = std::move(model);
  s.threshold = threshold;
  return s;
}

// Adds up each combination of operation and status, so any use of the embedding cache changes the
// total. The counters keep what earlier tests recorded, so only a difference between two readings
// means anything.
double embedding_ops() {
  double total = 0;
  for (auto op : {"get", "put"}) {
    for (auto status : {"hit", "miss", "error"}) {
      std::array<std::string_view, 3> labels{"embedding", op, status};
      total += metrics::collectors::CACHE_OPERATIONS_TOTAL().value().get(labels).value_or(0.0);
    }
  }
  return total;
}

// Query (1, 0); candidates with cosines 0.8, 0.8 and -0.6 (similarities 0.9, 0.9, 0.2).
std::map<std::string, Embedding> three_candidates() {
  return {{"q", {1, 0}}, {"a", {0.8f, 0.6f}}, {"b", {0.8f, -0.6f}}, {"c", {-0.6f, 0.8f}}};
}

TEST(EmbeddingSignalTest, AggregatesCandidates) {
  utils::async::Runtime rt({});
  struct Case {
    EmbeddingAggregation aggregation;
    float score;
    const char* cosine;
    const char* method;
  };
  // A cosine c becomes the score (1 + c) / 2, so 0.8 gives 0.9. The average score is (0.9 + 0.9 +
  // 0.2) / 3 = 0.6667, and its cosine (0.8 + 0.8 - 0.6) / 3 = 0.3333.
  for (const auto& c : {Case{EmbeddingAggregation::Max, 0.9f, "0.8000", "Max"},
                        Case{EmbeddingAggregation::Any, 0.9f, "0.8000", "Any"},
                        Case{EmbeddingAggregation::Avg, 2.0f / 3.0f, "0.3333", "Avg"}}) {
    auto model = std::make_shared<HandModel>(three_candidates());
    // The threshold equals the best score, so Max and Any match only because reaching it is
    // enough, and Avg stays below.
    auto evaluator = make(model, std::vector<std::string>{"a", "b", "c"}, c.aggregation, 0.9f);
    auto outcome = rt.block_on(evaluator->evaluate(SignalEvaluationContext("r", "q")));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_NEAR(outcome->score, c.score, 1e-6) << c.method;
    EXPECT_EQ(outcome->matched, c.aggregation != EmbeddingAggregation::Avg) << c.method;
    EXPECT_EQ(outcome->metadata.at("cosine_similarity"), c.cosine);
    EXPECT_EQ(outcome->metadata.at("threshold"), "0.9000");
    EXPECT_EQ(outcome->metadata.at("model"), "key");
    EXPECT_EQ(outcome->metadata.at("aggregation_method"), c.method);
    EXPECT_EQ(outcome->metadata.at("candidate_count"), "3");
  }
}

TEST(EmbeddingSignalTest, ReferencePathAndLengthMismatch) {
  utils::async::Runtime rt({});
  // No candidates and an empty list both compare with the reference; orthogonal gives 0.5.
  for (auto candidates : {std::optional<std::vector<std::string>>{},
                          std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
    auto model = std::make_shared<HandModel>(
        std::map<std::string, Embedding>{{"q", {1, 0}}, {"ref", {0, 1}}});
    auto evaluator = make(model, candidates, EmbeddingAggregation::Max, 0.5f);
    auto outcome = rt.block_on(evaluator->evaluate(SignalEvaluationContext("r", "q")));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_FLOAT_EQ(outcome->score, 0.5f);
    EXPECT_TRUE(outcome->matched);
    // The candidate path writes at least five entries and this one three, so a reader of the
    // metadata cannot rely on the same keys in both.
    EXPECT_EQ(outcome->metadata.size(), 3u);
    EXPECT_EQ(outcome->metadata.at("cosine_similarity"), "0.0000");
    // An absent list puts one text into the batch, an empty list none, although both are scored
    // against the reference.
    EXPECT_EQ(evaluator->batch_spec().texts.size(), candidates ? 0u : 1u);
  }

  // Vectors of different lengths have no cosine. The evaluation must fail and name the query's
  // length first, then the candidate's, and not score the part they share.
  auto model = std::make_shared<HandModel>(std::map<std::string, Embedding>{
      {"q", Embedding(384, 1.0f)}, {"long", Embedding(768, 1.0f)}});
  auto evaluator = make(model, std::vector<std::string>{"long"}, EmbeddingAggregation::Max);
  auto outcome = rt.block_on(evaluator->evaluate(SignalEvaluationContext("r", "q")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "inference: embedding length mismatch: 384 vs 768");
}

TEST(EmbeddingSignalTest, PrecomputedMapAvoidsCacheAndModel) {
  utils::async::Runtime rt({});
  auto model = std::make_shared<HandModel>(three_candidates());
  auto evaluator = make(model, std::vector<std::string>{"a", "b", "c"}, EmbeddingAggregation::Max);
  EvaluatorRegistry registry;
  registry.add_evaluator(evaluator);
  // The evaluator is registered twice, once to be evaluated and once as a provider, which offers
  // its texts for embedding ahead of time.
  registry.add_embedding_provider(evaluator);
  SignalEvaluationContext ctx("r", "q");
  // The vectors are kept with this context, so the evaluation below has to use the same one.
  rt.block_on(registry.precompute_embedding_batches(ctx));
  // Both readings are taken after the precomputation, which may itself use the model and the
  // cache, so they isolate what evaluate does.
  const auto batches = model->batches.size();
  const double before = embedding_ops();
  auto outcome = rt.block_on(evaluator->evaluate(ctx));
  ASSERT_TRUE(outcome);
  EXPECT_FLOAT_EQ(outcome->score, 0.9f);
  EXPECT_EQ(embedding_ops(), before);
  EXPECT_EQ(model->batches.size(), batches);
  // The query went into the precomputed batch, so the single-query path was not used at all.
  EXPECT_EQ(model->query_calls.load(), 0);
}

TEST(EmbeddingSignalTest, MissingQueryAndCandidatesAreComputedAndShared) {
  utils::async::Runtime rt({});
  auto model = std::make_shared<HandModel>(three_candidates());
  // Duplicates are kept: the batch carries "a" twice and the count is 2, so a repeated candidate
  // weighs twice in an average.
  auto evaluator = make(model, std::vector<std::string>{"a", "a"}, EmbeddingAggregation::Avg);
  SignalEvaluationContext ctx("r", "q");
  auto outcome = rt.block_on(evaluator->evaluate(ctx));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->metadata.at("candidate_count"), "2");
  ASSERT_EQ(model->batches.size(), 1u);
  EXPECT_EQ(model->batches[0], (std::vector<std::string>{"a", "a"}));
  // Nothing was precomputed here, so the query takes a call of its own besides the batch of
  // candidates.
  EXPECT_EQ(model->query_calls.load(), 1);

  // A second evaluation of the same request finds everything in the map.
  auto again = rt.block_on(evaluator->evaluate(ctx));
  ASSERT_TRUE(again);
  EXPECT_EQ(model->batches.size(), 1u);
  EXPECT_EQ(model->query_calls.load(), 1);
  // Another request finds the query in the cache.
  auto other = rt.block_on(evaluator->evaluate(SignalEvaluationContext("r2", "q")));
  ASSERT_TRUE(other);
  EXPECT_EQ(model->query_calls.load(), 1);
}

TEST(EmbeddingSignalTest, RegistrationSharesModelsAndChecksThresholds) {
  plovrek::testing::EnvGuard env;
  const std::string model = std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/models/tiny-bert";
  using config::schema::EmbeddingSignal;
  // 0.0 and 1.0 are the ends of the allowed range, and both must be accepted.
  std::vector<EmbeddingSignal> signals{signal("one", model, 1.0f), signal("two", model, 0.0f)};
  // A window of 0 is raised to 1, as the first batch spec shows below. The second signal keeps the
  // default and gets 512.
  signals[0].context_window = 0;
  signals[1].reference_text = "hello";
  signals[1].candidates = std::vector<std::string>{};
  {
    plovrek::testing::LogCapture cap;
    EvaluatorRegistry registry;
    auto done = register_embedding_evaluators_with_cache_capacity(registry, signals, 5);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(
        cap.contains("Embedding model sharing enabled: 2 signal(s) share 1 model instance(s)"));
    ASSERT_EQ(registry.evaluators().size(), 2u);
    ASSERT_EQ(registry.embedding_providers().size(), 2u);
    EXPECT_EQ(registry.evaluators()[0]->signal_name(), "embedding.one");
    // Sharing a model instance does not merge the signals: each keeps its own window and reference
    // text. The key that identifies the model is the path of its weight file.
    auto first = registry.embedding_providers()[0]->batch_spec();
    auto second = registry.embedding_providers()[1]->batch_spec();
    EXPECT_EQ(first.context_window, 1u);
    // With neither candidates nor a reference text, the signal's own name is the text to embed.
    EXPECT_EQ(first.texts, std::vector<std::string>{"one"});
    EXPECT_EQ(second.context_window, 512u);
    EXPECT_EQ(second.model_state->reference_text(), "hello");
    EXPECT_EQ(first.model_key, model + "/model.safetensors");
  }
  // NaN compares false with both bounds, so a check for being below 0 or above 1 would let it
  // pass; it has to be rejected as well.
  for (float bad : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    auto with_bad = signals;
    // The bad signal comes last, after two valid ones, so the empty registry below shows that
    // nothing is added when any signal fails.
    with_bad.push_back(signal("bad", model, bad));
    EvaluatorRegistry registry;
    auto done = register_embedding_evaluators_with_cache_capacity(registry, with_bad, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(),
              "inference: embedding threshold must be between 0.0 and 1.0");
    EXPECT_TRUE(registry.evaluators().empty());
  }
}

TEST(EmbeddingSignalTest, FixtureModelMatchesIdenticalText) {
  plovrek::testing::EnvGuard env;
  utils::async::Runtime rt({});
  const std::string model = std::string(PLOVREK_SOURCE_DIR) + "/tests/fixtures/models/tiny-bert";
  // Identical texts have a cosine of 1 and so a score of 1. A threshold of 0.99 leaves room for
  // rounding in the real model.
  std::vector<config::schema::EmbeddingSignal> signals{signal("greet", model, 0.99f)};
  signals[0].candidates = std::vector<std::string>{"the quick brown fox"};
  EvaluatorRegistry registry;
  ASSERT_TRUE(register_embedding_evaluators_with_cache_capacity(registry, signals, {}));
  auto collection =
      rt.block_on(registry.evaluate_all(SignalEvaluationContext("r", "the quick brown fox")));
  // The message indexes errors[0], which is fine because gtest evaluates the streamed part only on
  // failure.
  ASSERT_TRUE(collection.errors.empty()) << collection.errors[0].error.to_string();
  const auto& result = collection.results.at("embedding.greet");
  EXPECT_TRUE(result.matched);
  EXPECT_EQ(result.metadata.at("cosine_similarity"), "1.0000");
}

TEST(EmbeddingSignalTest, ConfigurationTextsAreEmbeddedOnceOverManyRequests) {
  utils::async::Runtime rt({});
  auto model = std::make_shared<HandModel>(three_candidates());
  auto evaluator = make(model, std::vector<std::string>{"a", "b"}, EmbeddingAggregation::Max);
  EvaluatorRegistry registry;
  registry.add_evaluator(evaluator);
  registry.add_embedding_provider(evaluator);
  // The last two texts have no vector of their own and get zeros, which must still give a score
  // and not an error.
  for (const char* text : {"q", "first request", "second request"}) {
    auto collection = rt.block_on(registry.evaluate_all(SignalEvaluationContext("r", text)));
    EXPECT_TRUE(collection.errors.empty());
  }
  // After the first request only each request's own text is embedded, as a query.
  ASSERT_EQ(model->batches.size(), 1u);
  EXPECT_EQ(model->batches[0], (std::vector<std::string>{"a", "b", "q"}));
  // Three requests make only two query calls, because the first text went along with the
  // candidates in the batch.
  EXPECT_EQ(model->query_calls.load(), 2);
}

// The texts of requests that wait for the inference gate at the same time are embedded as one
// batch, and each request gets its own vector.
TEST(EmbeddingSignalTest, ConcurrentRequestsShareOneBatch) {
  utils::async::Runtime rt({});
  // "x" gets the vector of candidate "a", and "y" that of "c", which is not a candidate here.
  auto vectors = three_candidates();
  vectors["x"] = {0.8f, 0.6f};
  vectors["y"] = {-0.6f, 0.8f};
  auto model = std::make_shared<HandModel>(vectors);
  auto evaluator = make(model, std::vector<std::string>{"a", "b"}, EmbeddingAggregation::Max);
  EvaluatorRegistry registry;
  registry.add_evaluator(evaluator);
  registry.add_embedding_provider(evaluator);
  auto sem = utils::async::Semaphore::create(1);
  // This first request embeds the configured texts, so that the two later ones need only their own
  // text from the model.
  ASSERT_TRUE(rt.block_on(registry.evaluate_all(SignalEvaluationContext("r", "q"))).errors.empty());

  const auto scores = rt.block_on(
      [](EvaluatorRegistry& reg, HandModel& m,
         std::shared_ptr<utils::async::Semaphore> s) -> boost::asio::awaitable<std::vector<float>> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Holding the only permit keeps both requests waiting at the gate until their texts are
        // queued together.
        std::optional<utils::async::Permit> held(co_await utils::async::acquire_owned(s));
        std::vector<utils::async::JoinHandle<SignalEvaluationCollection>> calls;
        for (const char* text : {"x", "y"}) {
          calls.push_back(utils::async::spawn(
              executor,
              reg.evaluate_all(SignalEvaluationContext("r", text).with_inference_semaphore(s))));
        }
        // The time limit turns a request that never queues into a failed check instead of a test
        // that hangs.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m.query_queue().queued() < 2 && std::chrono::steady_clock::now() < bound) {
          // Posting gives the executor back to the spawned requests. A loop that never yielded
          // could keep them from running if they share its thread.
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
        // An ASSERT would expand to a plain return, which a coroutine does not allow, so EXPECT is
        // used inside this lambda.
        EXPECT_EQ(m.query_queue().queued(), 2u);
        // The permit must be given back before the joins: the requests need it to finish, so
        // joining while holding it would never end.
        held.reset();
        std::vector<float> out;
        for (auto& call : calls) {
          auto collection = *co_await call.join();
          EXPECT_TRUE(collection.errors.empty());
          // An empty collection has no first element to read. The -1 lies outside the range of
          // scores from 0 to 1, so it fails the comparison at the end clearly.
          out.push_back(collection.results.empty() ? -1.0f
                                                   : collection.results.begin()->second.score);
        }
        co_return out;
      }(registry, *model, sem));
  // One batch is from the first request and one is shared by the two later ones; separate
  // embedding would add a third batch or query calls.
  ASSERT_EQ(model->batches.size(), 2u);
  EXPECT_EQ(model->batches[1], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(model->query_calls.load(), 0);  // "q" went with the configured texts
  // "x" is candidate "a" (similarity 1.0); "y" is orthogonal to "a" (0.5) and nearly opposite "b".
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 0.5f}));
}

}  // namespace
}  // namespace plovrek::signals::embedding
