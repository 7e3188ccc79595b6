/*
 * Runs an EvaluatorRegistry against scripted evaluators and fake embedding models, then checks the
 * returned collection, the metrics and how often a model was called. The tests drive the
 * registry's coroutines to their end with block_on, each on a runtime of its own. Metric
 * collectors belong to the whole process, so the tests either compare readings from before and
 * after a run or use a user id found nowhere else here. The first half covers results, error
 * records and threads; the second covers how texts from embedding providers are grouped into
 * batches and stored in the context's map.
 */
#include "signals/evaluator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cache/keys.hpp"
#include "metrics/collectors.hpp"
#include "tests/support/fake_embedding_model.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::signals {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plovrek::testing::FakeBatchProvider;
using plovrek::testing::FakeEmbeddingModel;

// What a FakeEvaluator does when run. InvalidContext returns an error value while Throw raises an
// exception, so the registry meets both ways of failing.
enum class Behaviour { Ok, OkAfterDelay, InvalidContext, Throw };

// Evaluation is const but has to leave a trace for the test, hence the mutable record. The mutex
// guards it because a task may write it on one thread while the test reads it on another.
class FakeEvaluator : public SignalEvaluator {
 public:
  // An empty result_name falls back to name_, not to the parameter, which has been moved from by
  // then. This works because name_ is declared, and so initialised, before result_name_. With
  // "fake.dup" and "fake.ok" the evaluator registers under the first name and reports its result
  // under the second.
  FakeEvaluator(std::string name, Behaviour behaviour, std::string result_name = {},
                bool runs_inline = false)
      : name_(std::move(name)),
        result_name_(result_name.empty() ? name_ : std::move(result_name)),
        behaviour_(behaviour),
        inline_(runs_inline) {}

  std::string_view signal_name() const override { return name_; }
  std::string_view signal_type() const override { return "fake"; }
  bool is_inline() const override { return inline_; }
  asio::awaitable<EvaluationOutcome> evaluate(const SignalEvaluationContext&) const override {
    // Recorded before the wait, so it is the thread on which the coroutine started, not one on
    // which it may resume.
    record(false);
    if (behaviour_ == Behaviour::OkAfterDelay) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      // The wait suspends the coroutine without holding its thread, so evaluators registered later
      // can finish before this one.
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return outcome();
  }
  // The same as a plain call, which awaits nothing: the slow one is as quick as the others.
  EvaluationOutcome evaluate_inline(const SignalEvaluationContext&) const override {
    record(true);
    return outcome();
  }

  // The thread of the last evaluation, and whether it was the plain call.
  std::thread::id thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
  }
  bool ran_inline() const {
    std::lock_guard lock(mutex_);
    return ran_inline_;
  }

 private:
  // Both ways of evaluating end here, so a behaviour gives the same outcome as a task and as a
  // plain call. An exception leaves evaluate where its awaitable is awaited, but leaves
  // evaluate_inline straight into the caller.
  EvaluationOutcome outcome() const {
    switch (behaviour_) {
      case Behaviour::InvalidContext:
        return std::unexpected(SignalEvaluationError::invalid_context("no text"));
      case Behaviour::Throw:
        throw std::runtime_error("evaluator exploded");
      case Behaviour::Ok:
      case Behaviour::OkAfterDelay:
        break;
    }
    return SignalEvaluationResult(result_name_, 1.0f, true);
  }
  // Sets both fields under one lock. The getters each take the lock separately, so their answers
  // are sure to belong together only when no evaluation is running.
  void record(bool as_call) const {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
    ran_inline_ = as_call;
  }

  std::string name_;
  std::string result_name_;
  Behaviour behaviour_;
  bool inline_;
  mutable std::mutex mutex_;
  mutable std::thread::id thread_;
  mutable bool ran_inline_ = false;
};

// A label set not counted yet reads as 0.0, so a baseline can be taken before the first count. The
// calls here pass the signal type, then an error type or signal name, then the user.
double counter(const metrics::MetricOutcome<metrics::CounterVec>& metric,
               std::array<std::string_view, 3> labels) {
  return metric.value().get(labels).value_or(0.0);
}

TEST(EvaluatorRegistryTest, EmptyRegistryGivesEmptyCollectionAndCountsNothing) {
  utils::async::Runtime rt({});
  EvaluatorRegistry registry;
  const std::string user = "empty-registry-user";
  auto collection =
      rt.block_on(registry.evaluate_all(SignalEvaluationContext("r", "t").with_user_id(user)));
  EXPECT_TRUE(collection.results.empty());
  EXPECT_TRUE(collection.errors.empty());
  std::array<std::string_view, 2> duration_labels{"fake", user};
  // The histogram must have no entry at all for this user, which is stricter than an entry with a
  // count of zero.
  EXPECT_FALSE(
      metrics::collectors::SIGNAL_EXTRACTION_DURATION_SECONDS().value().get(duration_labels));
}

// Five evaluators give two results and three errors: the slow one and fake.ok succeed, one returns
// an error, one throws, and the last succeeds but finds its result name taken.
TEST(EvaluatorRegistryTest, FailuresBecomeRecordsInRegistrationOrderWithMetrics) {
  using metrics::collectors::SIGNAL_ERRORS_TOTAL;
  using metrics::collectors::SIGNAL_EXTRACTION_TOTAL;
  using metrics::collectors::SIGNAL_MATCH_TOTAL;
  utils::async::Runtime rt({});
  // The same collection whether the evaluators run as tasks, inline, or some of each.
  const struct {
    const char* name;
    bool inline_even;  // the evaluators at even positions run inline
    bool inline_odd;
  } modes[] = {{"as tasks", false, false}, {"inline", true, true}, {"mixed", false, true}};
  // In mixed mode positions 1 and 3, the invalid and the throwing evaluator, run inline between
  // tasks at 0, 2 and 4. The duplicate at 4 is a task then, so the errors have to be ordered
  // across both kinds.
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const Behaviour behaviours[] = {Behaviour::OkAfterDelay, Behaviour::InvalidContext,
                                    Behaviour::Ok, Behaviour::Throw, Behaviour::Ok};
    const char* names[] = {"fake.slow", "fake.invalid", "fake.ok", "fake.panics", "fake.dup"};
    // A fresh registry for each mode keeps evaluators from piling up. The metrics do carry over,
    // as all modes share one user, so the baselines below are taken anew on each pass.
    EvaluatorRegistry registry;
    for (std::size_t i = 0; i < 5; ++i) {
      const bool runs_inline = i % 2 == 0 ? mode.inline_even : mode.inline_odd;
      // The last one reports the same name as fake.ok.
      registry.add_evaluator(std::make_shared<FakeEvaluator>(names[i], behaviours[i],
                                                             i == 4 ? "fake.ok" : "", runs_inline));
    }
    const std::string user = "failures-user";
    // Reads the counter at the moment of the call: once for the baseline, and again after the run
    // despite its name.
    auto before = [&](std::string_view error_type) {
      return counter(SIGNAL_ERRORS_TOTAL(), {"fake", error_type, user});
    };
    const double invalid_before = before("invalid_context");
    const double panic_before = before("task_panic");
    const double duplicate_before = before("duplicate_signal");
    auto extractions = [&](std::string_view name) {
      return counter(SIGNAL_EXTRACTION_TOTAL(), {"fake", name, user});
    };
    std::vector<double> extraction_before;
    // Filled in the order of names, so index i later pairs each evaluator with its own baseline.
    for (auto name : names) extraction_before.push_back(extractions(name));
    const double match_before = counter(SIGNAL_MATCH_TOTAL(), {"fake", "fake.dup", user});
    std::array<std::string_view, 2> duration_labels{"fake", user};
    auto durations_before =
        metrics::collectors::SIGNAL_EXTRACTION_DURATION_SECONDS().value().get(duration_labels);
    // A histogram that does not exist yet counts as 0, so the later subtraction also holds on the
    // first pass.
    const std::uint64_t count_before = durations_before ? durations_before->count : 0;

    auto c =
        rt.block_on(registry.evaluate_all(SignalEvaluationContext("r", "t").with_user_id(user)));

    EXPECT_EQ(c.results.size(), 2u);
    EXPECT_TRUE(c.results.contains("fake.slow"));
    EXPECT_TRUE(c.results.contains("fake.ok"));
    // Positions 1, 3 and 4 went wrong, and the errors stand in that order. The third carries
    // fake.ok, the name its result claimed, and not fake.dup, under which it was registered.
    ASSERT_EQ(c.errors.size(), 3u);
    EXPECT_EQ(c.errors[0].signal_name, "fake.invalid");
    EXPECT_EQ(c.errors[0].error.kind(), SignalEvaluationError::Kind::InvalidContext);
    EXPECT_EQ(c.errors[1].signal_name, "fake.panics");
    EXPECT_EQ(c.errors[1].error.kind(), SignalEvaluationError::Kind::Inference);
    // The exception's text is kept behind two prefixes. They are the same when the evaluator was
    // called inline and there was no task to join.
    EXPECT_TRUE(c.errors[1].error.message().starts_with("join failure: "));
    EXPECT_EQ(c.errors[1].error.message(), "join failure: task panicked: evaluator exploded");
    EXPECT_EQ(c.errors[2].signal_name, "fake.ok");
    EXPECT_EQ(c.errors[2].error.to_string(), "duplicate signal name: fake.ok");

    EXPECT_EQ(before("invalid_context") - invalid_before, 1.0);
    EXPECT_EQ(before("task_panic") - panic_before, 1.0);
    // The name clash shows up in the collection but leaves this counter alone, so three listed
    // errors go with two counted ones.
    EXPECT_EQ(before("duplicate_signal") - duplicate_before, 0.0);
    for (std::size_t i = 0; i < 5; ++i) {
      // Extractions are counted under the registered name, failures included, so fake.dup gets its
      // own count although its result says fake.ok.
      EXPECT_EQ(extractions(names[i]) - extraction_before[i], 1.0) << names[i];
    }
    // The duplicate's match was counted when it finished.
    EXPECT_EQ(counter(SIGNAL_MATCH_TOTAL(), {"fake", "fake.dup", user}) - match_before, 1.0);
    auto durations =
        metrics::collectors::SIGNAL_EXTRACTION_DURATION_SECONDS().value().get(duration_labels);
    ASSERT_TRUE(durations.has_value());
    EXPECT_EQ(durations->count - count_before, 4u);  // every evaluator but the one that threw
  }
}

// The inline evaluator must show a plain call on the thread that awaited evaluate_all. For the
// other one only the kind of call is checked, since a task may well be given that same thread.
TEST(EvaluatorRegistryTest, InlineEvaluatorsAreCalledOnTheCallersThreadTheOthersStartTasks) {
  utils::async::Runtime rt({});
  EvaluatorRegistry registry;
  auto inline_one = std::make_shared<FakeEvaluator>("fake.inline", Behaviour::Ok, "", true);
  auto task_one = std::make_shared<FakeEvaluator>("fake.task", Behaviour::Ok, "", false);
  registry.add_evaluator(inline_one);
  registry.add_evaluator(task_one);
  // The coroutine reports its own thread, so the test need not know where block_on runs it. The id
  // is read before the co_await, after which it might resume elsewhere. The lambda has a name
  // because the coroutine reaches registry through the closure, which must outlive it.
  auto run = [&registry]() -> asio::awaitable<std::thread::id> {
    const std::thread::id caller = std::this_thread::get_id();
    auto collection = co_await registry.evaluate_all(SignalEvaluationContext("r", "t"));
    EXPECT_EQ(collection.results.size(), 2u);
    co_return caller;
  };
  const std::thread::id caller = rt.block_on(run());
  EXPECT_TRUE(inline_one->ran_inline());
  EXPECT_EQ(inline_one->thread(), caller);
  EXPECT_FALSE(task_one->ran_inline());
}

// Two separate models, so each one's call count tells on whose state a batch ran.
struct PrecomputeFixture {
  std::shared_ptr<FakeEmbeddingModel> first = std::make_shared<FakeEmbeddingModel>();
  std::shared_ptr<FakeEmbeddingModel> second = std::make_shared<FakeEmbeddingModel>();
};

// The state is shared with the test's own pointer, so the fake can still be asked about its calls
// after the registry has used it.
std::shared_ptr<FakeBatchProvider> provider(std::shared_ptr<embedding::ModelState> state,
                                            std::string model, std::vector<std::string> texts,
                                            std::uint64_t window) {
  return std::make_shared<FakeBatchProvider>(
      embedding::EmbeddingBatchSpec{std::move(state), std::move(model), std::move(texts), window});
}

// Both specs name model m and window 512, so they are merged although their states differ. The
// texts zeta, alpha, alpha and beta plus the request text come to four: sorted, with alpha only
// once.
TEST(PrecomputeTest, SameModelAndWindowMakeOneBatchOnFirstProvidersState) {
  utils::async::Runtime rt({});
  PrecomputeFixture f;
  EvaluatorRegistry registry;
  registry.add_embedding_provider(provider(f.first, "m", {"zeta", "alpha"}, 512));
  registry.add_embedding_provider(provider(f.second, "m", {"alpha", "beta"}, 512));
  SignalEvaluationContext ctx("r", "request text");
  rt.block_on(registry.precompute_embedding_batches(ctx));

  ASSERT_EQ(f.first->calls(), 1u);
  EXPECT_EQ(f.second->calls(), 0u);
  EXPECT_EQ(f.first->batches()[0],
            (std::vector<std::string>{"alpha", "beta", "request text", "zeta"}));
  auto map = rt.block_on(ctx.embeddings->lock());
  EXPECT_EQ(map->size(), 4u);
  // The lookup key is built from text, model name and window together, so all three must agree
  // with the provider's spec.
  EXPECT_EQ(map->at(cache::EmbeddingCacheKey{"beta", "m", 512}.to_string_key()),
            FakeEmbeddingModel::vector_for("beta"));
  EXPECT_EQ(registry.first_embedding_model_state(), f.first);
}

// Text, model name and state are the same here; the windows 512 and 256 alone are enough to split
// the work into two calls.
TEST(PrecomputeTest, TwoWindowsTwoBatchesAndFilledMapNone) {
  utils::async::Runtime rt({});
  PrecomputeFixture f;
  EvaluatorRegistry registry;
  registry.add_embedding_provider(provider(f.first, "m", {"a"}, 512));
  registry.add_embedding_provider(provider(f.first, "m", {"a"}, 256));
  SignalEvaluationContext ctx("r", "q");
  rt.block_on(registry.precompute_embedding_batches(ctx));
  EXPECT_EQ(f.first->calls(), 2u);

  // Everything is in the map now: a second pass embeds nothing.
  rt.block_on(registry.precompute_embedding_batches(ctx));
  EXPECT_EQ(f.first->calls(), 2u);
}

// Whichever way the model fails, the map stays empty instead of partly filled. The evaluator still
// runs and gives its one result, so the collection shows no sign of the failure.
TEST(PrecomputeTest, FailedBatchStoresNothingAndAddsNoError) {
  utils::async::Runtime rt({});
  for (auto mode : {FakeEmbeddingModel::Mode::Fail, FakeEmbeddingModel::Mode::Throw,
                    FakeEmbeddingModel::Mode::ShortBatch}) {
    auto model = std::make_shared<FakeEmbeddingModel>(mode);
    EvaluatorRegistry registry;
    registry.add_embedding_provider(provider(model, "m", {"a", "b"}, 512));
    registry.add_evaluator(std::make_shared<FakeEvaluator>("fake.ok", Behaviour::Ok));
    SignalEvaluationContext ctx("r", "q");
    // A second handle to the map, so that it can be inspected after evaluate_all whatever becomes
    // of the context.
    auto embeddings = ctx.embeddings;
    auto c = rt.block_on(registry.evaluate_all(ctx));
    EXPECT_EQ(model->calls(), 1u);
    EXPECT_TRUE(rt.block_on(embeddings->lock())->empty());
    EXPECT_TRUE(c.errors.empty());
    EXPECT_EQ(c.results.size(), 1u);
  }
}

// The only permit stays taken for the whole test. Without a provider there is nothing to
// precompute, so evaluate_all has to finish all the same.
TEST(PrecomputeTest, NoProviderTakesNoPermit) {
  using namespace asio::experimental::awaitable_operators;
  utils::async::Runtime rt({});
  auto sem = utils::async::Semaphore::create(1);
  auto held = sem->try_acquire();  // a gated step would wait for ever
  EvaluatorRegistry registry;
  registry.add_evaluator(std::make_shared<FakeEvaluator>("fake.ok", Behaviour::Ok));
  auto ctx = SignalEvaluationContext("r", "q").with_inference_semaphore(sem);
  auto finished = rt.block_on(
      [](const EvaluatorRegistry& reg, SignalEvaluationContext c) -> asio::awaitable<bool> {
        // The context is a parameter because a coroutine keeps its parameters in its frame, but
        // not the captures of its lambda.
        asio::steady_timer guard(co_await asio::this_coro::executor, 5s);
        // The operator ends with the side that completes first and cancels the other. Index 0 is
        // evaluate_all and index 1 the guard, so a hang becomes a failed check after five seconds.
        auto r = co_await (reg.evaluate_all(std::move(c)) || guard.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
      }(registry, ctx));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace plovrek::signals
