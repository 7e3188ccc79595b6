/*
 * Checks how a model is picked for a request and how the pick moves when the estimated tokens do
 * not fit its context window. The first test goes from the decision's model to the configured
 * default and then to whatever name is configured. The second keeps one action and one name set
 * and changes only the window table, so each step of the search shows up as a different model.
 */
#include "server/routes/chat_completions/routing.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

using routing::algorithms::ContextFitCheck;
using routing::algorithms::ContextWindowTable;

// With no reserve and no headroom the estimate alone is held against the window, so 50 fits 100
// and not 10.
ContextFitCheck fit_with(ContextWindowTable table, std::uint64_t estimate) {
  ContextFitCheck f;
  f.context_windows = std::make_shared<const ContextWindowTable>(std::move(table));
  f.estimated_tokens = estimate;
  f.reserved_output_tokens = 0;
  f.headroom_ratio = 0.0;
  return f;
}

TEST(ResolveRoutedModel, DecisionDefaultOrAny) {
  config::schema::ConfigDefaults defaults;
  ModelNames names{"a", "b"};
  EXPECT_EQ(resolve_routed_model("auto", "a", defaults, names), "a");
  defaults.default_model = "b";
  EXPECT_EQ(resolve_routed_model("auto", "zz", defaults, names), "b");
  defaults.default_model = "not-configured";
  auto any = resolve_routed_model("auto", "zz", defaults, names);
  ASSERT_TRUE(any);
  EXPECT_TRUE(names.contains(*any));
  EXPECT_EQ(resolve_routed_model("auto", "a", defaults, {}).error(),
            "No configured models available for routing");
}

TEST(Reroute, RefsThenFallbacksThenAnyDeclaredWindow) {
  plovrek::testing::LogCapture cap;
  config::schema::RuleAction action;
  action.primary_model = "small";
  action.model_refs = {{"small", {}, {}}, {"mid", {}, {}}};
  action.fallback_models = {"big"};
  ModelNames names{"small", "mid", "big", "huge", "open"};

  // Fits as is: no log.
  EXPECT_EQ(
      check_context_window_and_reroute("small", fit_with({{"small", 100}}, 50), action, names, "r"),
      "small");
  EXPECT_TRUE(cap.events().empty());

  EXPECT_EQ(
      check_context_window_and_reroute(
          "small", fit_with({{"small", 10}, {"mid", 100}, {"big", 100}}, 50), action, names, "r"),
      "mid");
  EXPECT_EQ(
      check_context_window_and_reroute(
          "small", fit_with({{"small", 10}, {"mid", 10}, {"big", 100}}, 50), action, names, "r"),
      "big");
  // huge is in neither the refs nor the fallbacks; being configured with a large enough window is
  // what lets it be chosen.
  EXPECT_EQ(
      check_context_window_and_reroute(
          "small", fit_with({{"small", 10}, {"mid", 10}, {"huge", 1000}}, 50), action, names, "r"),
      "huge");
  // A model without a declared window ("open") is never a re-route target.
  EXPECT_EQ(
      check_context_window_and_reroute("small", fit_with({{"small", 10}}, 50), action, names, "r"),
      "small");
  EXPECT_TRUE(cap.contains("No configured model has sufficient context window for this request"));
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions
