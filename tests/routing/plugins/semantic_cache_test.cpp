/*
 * Tests the semantic cache in three layers: the store that compares vectors, the key taken from a
 * request body, and the plugin that joins both with an embedding model. On a request the plugin
 * takes the key, embeds its text and looks for a similar entry; on the response it stores the
 * answer under the same key. Entries match only within one model and one context hash. Time comes
 * from a manual clock where expiry matters, and metrics are compared before and after because
 * their counters outlive a single test.
 */
#include "routing/plugins/semantic_cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "routing/plugins/semantic_cache_store.hpp"
#include "signals/embedding/model_state.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/runtime.hpp"
#include "utils/siphash.hpp"

namespace plovrek::routing::plugins {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time sits behind a shared pointer that fn() copies into its lambda. Moving *now forward is
// therefore seen at once by a store that already holds the function.
struct ManualClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  SemanticCacheStore::Clock fn() const {
    return [now = now] { return *now; };
  }
};

TEST(SemanticCacheStoreTest, LookupRules) {
  ManualClock clock;
  SemanticCacheStore store(10, clock.fn());
  // value() unwraps the possible error; what is left is an optional hit, empty here because
  // nothing is stored yet.
  EXPECT_FALSE(store.find_similar("m", 1, {1, 0}, 0.0f).value());

  ASSERT_TRUE(store.store("m", 1, {1, 0}, json{{"n", "older"}}, 10s));
  *clock.now += 1s;
  // {2, 0} points the same way as {1, 0}. Length does not affect similarity, so both entries score
  // 1.0 and only their age decides.
  ASSERT_TRUE(store.store("m", 1, {2, 0}, json{{"n", "newer"}}, 10s));
  // These two share the vector but differ in model or context, so they must never turn up in
  // lookups for "m" and 1.
  ASSERT_TRUE(store.store("other", 1, {1, 0}, json{{"n", "other model"}}, 10s));
  ASSERT_TRUE(store.store("m", 2, {1, 0}, json{{"n", "other context"}}, 10s));

  // Equal similarity: the older entry wins.
  auto found = store.find_similar("m", 1, {1, 0}, 1.0f).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first["n"], "older");
  EXPECT_FLOAT_EQ(found->second, 1.0f);

  // A zero query is 0.5 from everything; orthogonal too.
  EXPECT_FLOAT_EQ(store.find_similar("m", 1, {0, 0}, 0.0f).value()->second, 0.5f);
  // Orthogonal vectors score 0.5, so a threshold of 0.51 already rules out every entry.
  EXPECT_FALSE(store.find_similar("m", 1, {0, 1}, 0.51f).value());

  // Age equal to the ttl is live; one nanosecond more is not, and the next store sweeps it.
  *clock.now += 9s;
  EXPECT_EQ(store.find_similar("m", 1, {1, 0}, 0.9f).value()->first["n"], "older");
  *clock.now += 1ns;
  // The older entry is now 10 s and 1 ns old and expired; the newer one, stored a second later, is
  // still live.
  EXPECT_EQ(store.find_similar("m", 1, {1, 0}, 0.9f).value()->first["n"], "newer");
  // Lookups pass over expired entries without removing them, so all four are still counted.
  EXPECT_EQ(store.entry_count(), 4u);
  ASSERT_TRUE(store.store("m", 3, {1, 0}, json{}, 10s));
  // The store call swept the expired entry and added a new one: 4 - 1 + 1 = 4.
  EXPECT_EQ(store.entry_count(), 4u);
}

TEST(SemanticCacheStoreTest, LimitsTrimTheOldest) {
  SemanticCacheStore none(0);
  // With a capacity of 0, storing succeeds but keeps nothing.
  ASSERT_TRUE(none.store("m", 0, {1}, json{}, 3600s));
  EXPECT_EQ(none.entry_count(), 0u);

  SemanticCacheStore small(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.store("m", 0, {1}, json(i), 3600s));
  EXPECT_EQ(small.entry_count(), 2u);
  // The third entry pushed out json(0). The two left are equally similar, so the older one,
  // json(1), wins.
  EXPECT_EQ(small.find_similar("m", 0, {1}, 0.0f).value()->first, json(1));
}

TEST(SemanticCacheStoreTest, AnswersAreBoundedByBytes) {
  // At most 5,000 bytes for one entry and 10,000 for all together, with a count limit of 100 that
  // plays no part here.
  SemanticCacheStore store(100, &Clock::now, {.budget = 10'000, .max_entry = 5'000});
  auto answer = [](int n, std::size_t length) {
    return json{{"n", n}, {"content", std::string(length, 'x')}};
  };
  auto refused = store.store("m", 0, {1}, answer(0, 6'000), 3600s);
  // An answer that is too large is no error: the call succeeds and returns false to say that
  // nothing was kept.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(store.entry_count(), 0u);

  // Three answers of 4,000 bytes come to more than 10,000, so the first is dropped to make room.
  // Of the two left, the older one, 2, is found.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(store.store("m", 0, {1}, answer(n, 4'000), 3600s), true);
  EXPECT_EQ(store.entry_count(), 2u);
  EXPECT_LE(store.stored_bytes(), 10'000u);
  EXPECT_EQ(store.find_similar("m", 0, {1}, 0.0f).value()->first["n"], 2);
}

TEST(SemanticCacheKeyTest, KeyMessageAndContextHash) {
  json body = {{"messages",
                {{{"role", "system"}, {"content", "be brief"}},
                 {{"role", "user"}, {"content", "hi"}},
                 {{"role", "assistant"}, {"content", "hello"}}}}};
  auto key = extract_cache_key(body);
  ASSERT_TRUE(key);
  // The text is that of the last user message, and the hash covers only what came before it. The
  // assistant reply after it changes neither.
  EXPECT_EQ(key->text, "hi");
  auto expected = utils::SipHasher::sip13();
  // The hash is rebuilt by hand from the message's compact JSON with its keys in sorted order,
  // followed by one 0xFF byte. A change in how messages are written or hashed would make existing
  // keys stop matching, and fails here.
  expected.write(std::string_view(R"({"content":"be brief","role":"system"})"));
  expected.write_u8(0xFF);
  EXPECT_EQ(key->context_hash, expected.finish());

  // A first message hashes empty input; a user message without text is passed over.
  json first = {
      {"messages",
       {{{"role", "user"}, {"content", ""}}, {{"role", "user"}, {"content", json::array()}}}}};
  auto first_key = extract_cache_key(first);
  ASSERT_TRUE(first_key);
  // The later user message has no text, so the earlier one is used. Its empty text is still a
  // valid key.
  EXPECT_EQ(first_key->text, "");
  EXPECT_EQ(first_key->context_hash, utils::SipHasher::sip13().finish());

  // Without a user message, or with "messages" not being a list, there is no key.
  EXPECT_FALSE(extract_cache_key(json{{"messages", {{{"role", "assistant"}, {"content", "x"}}}}}));
  EXPECT_FALSE(extract_cache_key(json{{"messages", "x"}}));
}

// Vectors by text: "a" and "a again" point the same way, "b" elsewhere.
class HandModel : public signals::embedding::ModelState {
 public:
  HandModel() : ModelState("ref", 512) {}
  signals::embedding::InferenceResult<std::vector<float>> embed_text(
      const std::string& text) const override {
    // Counted before the text is looked at, so zero calls proves that no embedding was asked for.
    // Mutable because the method is const, and atomic so that it can be called from runtime
    // threads.
    ++calls;
    if (text == "fail") {
      return std::unexpected(signals::SignalEvaluationError::inference("no model"));
    }
    if (text.starts_with("a")) return std::vector<float>{1, 0};
    return std::vector<float>{0, 1};
  }
  mutable std::atomic<int> calls{0};
};

PluginContext context_for(std::string model, std::string rule, json messages) {
  DecisionResult decision;
  decision.action.primary_model = std::move(model);
  decision.rule_name = std::move(rule);
  return PluginContext(std::move(decision), json{{"messages", std::move(messages)}}, {});
}

// Reads one counter by its labels; a combination that has not been counted yet reads as 0.
double semantic_ops(std::string_view operation, std::string_view status) {
  std::array<std::string_view, 3> labels{"semantic", operation, status};
  return metrics::collectors::CACHE_OPERATIONS_TOTAL().value().get(labels).value_or(0.0);
}

double plugin_hits(std::string_view rule) {
  std::array<std::string_view, 1> labels{rule};
  return metrics::collectors::CACHE_PLUGIN_HITS_TOTAL().value().get(labels).value_or(0.0);
}

// The cached answer a request hook gave, or none.
const Respond* hit_of(const std::expected<RequestOutcome, PluginError>& outcome) {
  // An error fails the test but still returns null, so the caller never reads a missing outcome.
  EXPECT_TRUE(outcome);
  return outcome ? std::get_if<Respond>(&*outcome) : nullptr;
}

TEST(SemanticCachePluginTest, MissStoreAndHit) {
  utils::async::Runtime rt({});
  auto store = std::make_shared<SemanticCacheStore>(10);
  auto model = std::make_shared<HandModel>();
  SemanticCachePlugin plugin(store, model, nullptr, 0.9f, 3600, true);
  const json question = json::array({{{"role", "user"}, {"content", "a question"}}});

  auto first = context_for("m-a", "sc-rule", question);
  EXPECT_EQ(hit_of(rt.block_on(plugin.on_request(first))), nullptr);
  first.response_body = json{{"answer", 1}};
  // The response hook gets the context that just missed, and takes the key again from its request
  // body.
  ASSERT_TRUE(rt.block_on(plugin.on_response(first)));
  EXPECT_EQ(store->entry_count(), 1u);

  // Taken before the hit because the counter is shared by the whole process; only the difference
  // is checked.
  const double hits = plugin_hits("sc-rule");
  auto second =
      context_for("m-a", "sc-rule", json::array({{{"role", "user"}, {"content", "a again"}}}));
  // Filled in beforehand to show that a hit is returned as the outcome and does not overwrite the
  // context's response body.
  second.response_body = json{{"earlier", true}};
  auto answered = rt.block_on(plugin.on_request(second));
  const Respond* hit = hit_of(answered);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->rank, kCacheHitRank);
  EXPECT_EQ(hit->form, Respond::Form::Stored);
  EXPECT_EQ(hit->body, (json{{"answer", 1}}));
  EXPECT_EQ(*second.response_body, (json{{"earlier", true}}));  // the context is left alone
  ASSERT_TRUE(hit->score);
  // The score is a float widened to double, so converting it to float and back must give exactly
  // the same value.
  EXPECT_EQ(*hit->score, static_cast<double>(static_cast<float>(*hit->score)));
  EXPECT_EQ(plugin_hits("sc-rule") - hits, 1);
  EXPECT_EQ(store->entry_count(), 1u);

  // Another primary model, or another earlier conversation: a miss.
  auto other_model = context_for("m-b", "sc-rule", question);
  EXPECT_EQ(hit_of(rt.block_on(plugin.on_request(other_model))), nullptr);
  auto other_context = context_for("m-a", "sc-rule",
                                   json::array({{{"role", "system"}, {"content", "x"}},
                                                {{"role", "user"}, {"content", "a question"}}}));
  EXPECT_EQ(hit_of(rt.block_on(plugin.on_request(other_context))), nullptr);
}

TEST(SemanticCachePluginTest, NoUserMessageAndNoModelAreQuiet) {
  utils::async::Runtime rt({});
  auto store = std::make_shared<SemanticCacheStore>(10);
  const double before = semantic_ops("get", "miss") + semantic_ops("put", "hit");
  {
    auto model = std::make_shared<HandModel>();
    SemanticCachePlugin plugin(store, model, nullptr, 0.9f, 3600, true);
    testing::LogCapture cap;
    auto context = context_for("m", "r", json::array({{{"role", "system"}, {"content", "x"}}}));
    // A response body is present, so skipping the storage can only come from the missing user
    // message.
    context.response_body = json::object();
    ASSERT_TRUE(rt.block_on(plugin.on_request(context)));
    ASSERT_TRUE(rt.block_on(plugin.on_response(context)));
    std::vector<std::string> messages;
    for (const auto& e : cap.events()) {
      // Only the plugin's own log target is compared, so lines from elsewhere cannot upset the
      // exact list.
      if (e.target == "plovrek::routing::plugins::semantic_cache") messages.push_back(e.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "No user message found in request, skipping cache lookup",
                            "No user message found in request, skipping cache storage"}));
    // The key is checked before the model is used, so a request without a user message costs no
    // embedding.
    EXPECT_EQ(model->calls.load(), 0);
  }
  {
    // Without a model both hooks still succeed. The failure appears only as a warning, one from
    // the lookup and one from the storage.
    SemanticCachePlugin plugin(store, nullptr, nullptr, 0.9f, 3600, true);
    testing::LogCapture cap;
    auto context = context_for("m", "r", json::array({{{"role", "user"}, {"content", "a"}}}));
    context.response_body = json::object();
    ASSERT_TRUE(rt.block_on(plugin.on_request(context)));
    ASSERT_TRUE(rt.block_on(plugin.on_response(context)));
    int warnings = 0;
    for (const auto& e : cap.events()) {
      if (e.level == utils::log::Level::Warn && !e.fields.empty() &&
          e.fields[0].second ==
              "Plugin execution failed: No embedding model available for semantic cache") {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 2);
  }
  // Neither half may count a miss or a completed store, since no lookup or storage took place.
  EXPECT_EQ(semantic_ops("get", "miss") + semantic_ops("put", "hit"), before);
  EXPECT_EQ(store->entry_count(), 0u);
}

}  // namespace
}  // namespace plovrek::routing::plugins
