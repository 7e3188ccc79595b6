/*
 * Checks the prompt texts and how they are filled in. The tests fix the size of each built-in
 * template, the switch between the plain and scored pairs, the two renderings of the route list,
 * and the order in which render_user_prompt replaces its placeholders. The ScriptedCaller is there
 * just to construct a classifier; no call is made through it.
 */
#include "signals/preference_classifier/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "signals/preference_classifier/classifier.hpp"
#include "tests/signals/preference_classifier/fixture.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

using testing::classifier_with;
using testing::ScriptedCaller;

// Sizes are in bytes, so any edit to a prompt, even to its spacing, must be matched here.
// Seventeen newlines with none at the end make eighteen lines.
TEST(PreferencePrompts, LengthsAndLineCounts) {
  EXPECT_EQ(kPlainSystemPrompt.size(), 225u);
  EXPECT_EQ(kScoredSystemPrompt.size(), 295u);
  EXPECT_EQ(kPlainUserPromptTemplate.size(), 980u);
  EXPECT_EQ(kScoredUserPromptTemplate.size(), 1068u);
  for (auto text : {kPlainUserPromptTemplate, kScoredUserPromptTemplate}) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
    EXPECT_FALSE(text.ends_with('\n'));
  }
  EXPECT_EQ(kPlainSystemPrompt.find('\n'), std::string_view::npos);
}

TEST(PreferencePrompts, MarginConfidenceSwitchesBothPrompts) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto plain = classifier_with(caller);
  EXPECT_EQ(plain.system_prompt(), kPlainSystemPrompt);
  EXPECT_EQ(plain.user_prompt_template(), kPlainUserPromptTemplate);
  // Passing false must leave the plain pair in place, so calling the setter is not itself what
  // turns scoring on.
  auto unchanged = classifier_with(caller).with_margin_confidence(false);
  EXPECT_EQ(unchanged.system_prompt(), kPlainSystemPrompt);
  EXPECT_FALSE(unchanged.margin_confidence());
  auto scored = classifier_with(caller, testing::code_routes(), true);
  EXPECT_EQ(scored.system_prompt().size(), 295u);
  EXPECT_EQ(scored.user_prompt_template().size(), 1068u);
  EXPECT_TRUE(scored.margin_confidence());
}

// The name list gains a final "other" unless that exact name is configured: "Other" does not count
// and gives "Other, other". The JSON list is left without the addition, and a missing description
// is written there as an empty string.
TEST(PreferencePrompts, RoutesJsonAndRouteNames) {
  auto caller = std::make_shared<ScriptedCaller>();
  struct Case {
    Routes routes;
    std::string json;
    std::string names;
  };
  const std::vector<Case> cases = {
      {{}, "[]", "other"},
      {testing::code_routes(),
       R"([{"name":"code_generation","description":"Generating new code snippets, writing functions, creating classes"},{"name":"code_review","description":"Reviewing code for bugs and style"},{"name":"docs","description":""}])",
       "code_generation, code_review, docs, other"},
      {{{"other", "x"}, {"a", std::nullopt}},
       R"([{"name":"other","description":"x"},{"name":"a","description":""}])",
       "other, a"},
      {{{"Other", std::nullopt}}, R"([{"name":"Other","description":""}])", "Other, other"},
      {{{"a, b", "say \"hi\"\n"}},
       R"([{"name":"a, b","description":"say \"hi\"\n"}])",
       "a, b, other"},
  };
  for (const auto& c : cases) {
    auto classifier = classifier_with(caller, c.routes);
    auto json = classifier.build_routes_json();
    // The result must hold a value before it is dereferenced on the next line.
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(classifier.build_route_names(), c.names);
  }
}

TEST(PreferencePrompts, RenderingSubstitutesInOrderWithoutEscaping) {
  // A description may carry later placeholders, which the later steps fill; the conversation is
  // inserted last and untouched.
  const std::string rendered =
      render_user_prompt("R={routes} N={route_names} C={conversation}", "[{route_names}]",
                         "a, other", "say \"{routes}\" {conversation}\n");
  // First {routes} becomes [{route_names}], then both {route_names} become "a, other", and the
  // conversation goes in last. Its own {routes} survives because that step is over, and its
  // {conversation} because inserted text is not scanned again.
  EXPECT_EQ(rendered, "R=[a, other] N=a, other C=say \"{routes}\" {conversation}\n");
  // Each occurrence of a placeholder is replaced, not just the first.
  EXPECT_EQ(render_user_prompt("{conversation}{conversation}", "", "", "x"), "xx");

  auto caller = std::make_shared<ScriptedCaller>();
  auto classifier = classifier_with(caller);
  const std::string prompt =
      render_user_prompt(classifier.user_prompt_template(), *classifier.build_routes_json(),
                         classifier.build_route_names(), "user: hello");
  EXPECT_NE(prompt.find("<conversation>\nuser: hello\n</conversation>"), std::string::npos);
  EXPECT_NE(prompt.find("copied verbatim: code_generation, code_review, docs, other. Do NOT"),
            std::string::npos);
  // The conversation used here contains no braces, so a leftover placeholder could only come from
  // the template or the routes.
  EXPECT_EQ(prompt.find('{' + std::string("routes}")), std::string::npos);
}

}  // namespace
}  // namespace plovrek::signals::preference_classifier
