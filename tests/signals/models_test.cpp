/*
 * Checks the value types that carry a request through signal evaluation: the context, the
 * collection of results, the errors and the single result. A context mixes plain fields, which a
 * copy gets for itself, with shared state behind pointers, which all copies of a request see. Much
 * of the testing is about that split, as evaluators working on copies depend on it. The shared
 * maps and lists are reached through asynchronous locks, so the tests drive them with block_on.
 */
#include "signals/models.hpp"

#include <gtest/gtest.h>

#include "utils/async/runtime.hpp"

namespace plovrek::signals {
namespace {

namespace asio = boost::asio;
using utils::async::block_on;

TEST(SignalEvaluationContextTest, FreshContextHasDefaultsAndEmptySharedState) {
  SignalEvaluationContext ctx("req-1", "some text");
  EXPECT_EQ(ctx.request_id, "req-1");
  EXPECT_EQ(ctx.text, "some text");
  EXPECT_EQ(ctx.user_id, "anonymous");
  EXPECT_TRUE(ctx.metadata.empty());
  EXPECT_FALSE(ctx.follow_up_message.has_value());
  EXPECT_FALSE(ctx.preference_context.has_value());
  EXPECT_EQ(ctx.tpot_cache, nullptr);
  EXPECT_EQ(ctx.inference_semaphore, nullptr);
  // The lock guard is a temporary that ends with this statement, so later code can take the same
  // lock again.
  EXPECT_TRUE((*block_on(ctx.embeddings->lock())).empty());
  EXPECT_TRUE((*block_on(ctx.external_calls->lock())).empty());
  EXPECT_EQ(ctx.domain_outcome->get(), nullptr);
}

TEST(SignalEvaluationContextTest, WithMetadataReplacesAndBuildersSet) {
  auto cache = std::make_shared<cache::TpotCache>();
  auto sem = utils::async::Semaphore::create(2);
  // Each builder hands the context on to the next, and the second candidate_models replaces the
  // first, leaving one entry.
  auto ctx = SignalEvaluationContext("r", "t")
                 .with_metadata("candidate_models", "a")
                 .with_metadata("candidate_models", "a,b")
                 .with_user_id("alice")
                 .with_tpot_cache(cache)
                 .with_inference_semaphore(sem);
  EXPECT_EQ(ctx.metadata.size(), 1u);
  EXPECT_EQ(ctx.metadata.at("candidate_models"), "a,b");
  EXPECT_EQ(ctx.user_id, "alice");
  EXPECT_EQ(ctx.tpot_cache, cache);
  EXPECT_EQ(ctx.inference_semaphore, sem);
}

TEST(SignalEvaluationContextTest, ClonesShareRequestStateButNotPlainFields) {
  SignalEvaluationContext original("r", "t");
  SignalEvaluationContext clone = original;
  // The copy is moved through the builders and assigned back. Had user_id or metadata been shared,
  // the original would change in the next two checks.
  clone = std::move(clone).with_user_id("bob").with_metadata("k", "v");
  EXPECT_EQ(original.user_id, "anonymous");
  EXPECT_TRUE(original.metadata.empty());

  int runs = 0;
  // Counts its runs through a reference to the local above, which is valid because block_on
  // returns only after the work is done.
  auto init = [&runs]() -> asio::awaitable<std::expected<ClassifierOutcome, std::string>> {
    ++runs;
    co_return ClassifierOutcome{"math", 3, 0.9f};
  };
  block_on(clone.domain_outcome->get_or_init(init));
  // Starts from the original after the clone has already filled the outcome, so init must not run
  // again: one classification serves every copy.
  auto seen = block_on(original.domain_outcome->get_or_init(init));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen.get()->label, "math");

  // The context is a by-value parameter, so the coroutine's own frame holds it. The two guards are
  // locals of that frame and are gone before the checks below lock the same objects.
  block_on([](SignalEvaluationContext c) -> asio::awaitable<void> {
    auto map = co_await c.embeddings->lock();
    map->insert_or_assign("embedding:m:1", std::vector<float>{1.0f, 2.0f});
    auto calls = co_await c.external_calls->lock();
    calls->push_back({"pref-model", 10, 2});
  }(clone));
  EXPECT_EQ((*block_on(original.embeddings->lock())).count("embedding:m:1"), 1u);
  ASSERT_EQ((*block_on(original.external_calls->lock())).size(), 1u);

  // Sharing follows copying, not the text: a context built anew with the same text starts empty.
  SignalEvaluationContext other("r2", "t");
  EXPECT_EQ(other.domain_outcome->get(), nullptr);
  EXPECT_TRUE((*block_on(other.embeddings->lock())).empty());
  EXPECT_NE(other.external_calls, original.external_calls);
}

TEST(SignalEvaluationCollectionTest, DuplicateKeepsFirstResult) {
  SignalEvaluationCollection c;
  ASSERT_TRUE(c.insert_result(SignalEvaluationResult("keyword.a", 1.0f, true)).has_value());
  // Differs from the first in score and match, so the check on matched below shows which of the
  // two was kept.
  auto dup = c.insert_result(SignalEvaluationResult("keyword.a", 0.0f, false));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "duplicate signal name: keyword.a");
  EXPECT_EQ(dup.error().kind(), SignalEvaluationError::Kind::DuplicateSignal);
  EXPECT_TRUE(c.results.at("keyword.a").matched);
  // The duplicate is reported through the return value alone; the collection does not record it
  // among its errors.
  EXPECT_TRUE(c.errors.empty());
}

TEST(SignalEvaluationErrorTest, DisplayDebugAndMetricForms) {
  struct Case {
    SignalEvaluationError error;
    std::string display;
    std::string label;
  };
  const Case cases[] = {
      {SignalEvaluationError::timeout("slow"), "timeout: slow", "timeout"},
      {SignalEvaluationError::inference("boom"), "inference: boom", "inference"},
      {SignalEvaluationError::invalid_context("no text"), "invalid context: no text",
       "invalid_context"},
      {SignalEvaluationError::duplicate_signal("x"), "duplicate signal name: x",
       "duplicate_signal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.metric_label(), c.label);
  }
  EXPECT_EQ(SignalEvaluationError::inference("boom").debug_string(), "Inference(\"boom\")");
  EXPECT_EQ(SignalEvaluationError::timeout("a\"b\\c\n\x1b").debug_string(),
            "Timeout(\"a\\\"b\\\\c\\n\\u{1b}\")");
}

TEST(SignalEvaluationResultTest, MetadataIteratesInKeyOrder) {
  auto r = SignalEvaluationResult("n", 0.5f, false)
               .with_metadata("zeta", "1")
               .with_metadata("alpha", "2")
               .with_metadata("zeta", "3");
  // The second zeta replaces the first, so three calls leave two entries, and alpha comes first
  // although it was added later.
  ASSERT_EQ(r.metadata.size(), 2u);
  EXPECT_EQ(r.metadata.begin()->first, "alpha");
  EXPECT_EQ(r.metadata.at("zeta"), "3");
}

}  // namespace
}  // namespace plovrek::signals
