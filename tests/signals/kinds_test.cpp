/*
 * Checks the table of signal kinds against the configuration and pins the orders and lookups drawn
 * from it. The table must hold exactly the keys that the configuration visits; its rows are then
 * read by stage, by signal key and through a registry's evaluators. A new kind therefore needs an
 * entry in the expected orders here too.
 */
#include "signals/kinds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/signal_kinds.hpp"
#include "signals/registration.hpp"

namespace plovrek::signals {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Goes stage by stage in the order of the argument and keeps table order within a stage, so the
// result can differ from the table's own order.
std::vector<std::string> keys_of_stages(std::initializer_list<RegistrationStage> stages) {
  std::vector<std::string> keys;
  for (auto stage : stages) {
    for (const auto& kind : signal_kinds()) {
      if (kind.stage == stage) keys.emplace_back(kind.key);
    }
  }
  return keys;
}

TEST(SignalKinds, EveryConfiguredKindHasOneRow) {
  std::vector<std::string> configured;
  config::for_each_signal_kind([&](const auto& kind) { configured.emplace_back(kind.key); });
  std::vector<std::string> rows;
  for (const auto& kind : signal_kinds()) rows.emplace_back(kind.key);
  EXPECT_THAT(rows, UnorderedElementsAreArray(configured));
  for (const auto& key : configured) {
    const auto* row = signal_kind_of(key + ".name");
    // Stops the test on a null row, since the next check dereferences it.
    ASSERT_NE(row, nullptr) << key;
    EXPECT_EQ(row->key, key);
  }
}

// Registration order is evaluation order, and the benchmark warns of what it skips in its own.
TEST(SignalKinds, RegistrationOrders) {
  using S = RegistrationStage;
  std::vector<std::string> server;
  for (auto stage : kRegistrationStages) {
    for (auto& key : keys_of_stages({stage})) server.push_back(key);
  }
  // preference follows fact_check and user_feedback in the table, as the skipped list below shows,
  // yet is registered before them because its stage comes earlier in kRegistrationStages.
  EXPECT_THAT(server, ElementsAre("keyword", "language", "latency", "preference", "fact_check",
                                  "user_feedback", "embedding", "domain"));
  std::vector<std::string> local, skipped;
  for (const auto& kind : signal_kinds()) {
    const bool runs = kind.stage == S::Plain || kind.stage == S::Downloaded;
    (runs ? local : skipped).emplace_back(kind.key);
  }
  EXPECT_THAT(local, ElementsAre("keyword", "language", "latency", "embedding", "domain"));
  EXPECT_THAT(skipped, ElementsAre("fact_check", "user_feedback", "preference"));
  EXPECT_EQ(downloaded_kinds_text(), "embedding/domain");
}

TEST(SignalKinds, KindOfSignalKey) {
  struct Case {
    std::string_view key;
    std::string_view kind;  // empty: none
  };
  // The part before the first dot must equal a kind in full: "domain." has an empty name and still
  // counts, while "keyword" lacks the dot and "keywords.a" has a longer prefix.
  const Case cases[] = {{"keyword.a", "keyword"},
                        {"keyword.a.b", "keyword"},
                        {"domain.", "domain"},
                        {"keyword", ""},
                        {"keywords.a", ""},
                        {"x.keyword.a", ""},
                        {"", ""},
                        {"user_feedback.u", "user_feedback"}};
  for (const auto& c : cases) {
    const auto* row = signal_kind_of(c.key);
    EXPECT_EQ(row ? row->key : std::string_view(), c.kind) << c.key;
  }
}

TEST(SignalKinds, ContextNeedsFollowRegisteredKinds) {
  EvaluatorRegistry none;
  EXPECT_EQ(context_needs(none), 0u);
  EvaluatorRegistry some;
  register_keyword_evaluators(some, {{"k", {"x"}, std::nullopt, std::nullopt}});
  // Still zero with an evaluator registered: the need comes from the kind, not from the registry
  // being filled.
  EXPECT_EQ(context_needs(some), 0u);
  register_latency_evaluators(some, {{"fast", 0.05, std::nullopt}});
  EXPECT_EQ(context_needs(some), ContextParts{kCandidateModels});
}

}  // namespace
}  // namespace plovrek::signals
