/*
 * Pins down how a model's raw reply becomes a route, a confidence and an optional runner-up. The
 * tables feed reply text through parse_preference_output, while resolve_route, normalize_route and
 * lenient_score are also tested directly, so a failure can be traced to one step. Log output is
 * part of the contract: inexact main routes must warn once, while runner-up problems stay silent.
 * All tests use the same constant route list.
 */
#include "signals/preference_classifier/output.hpp"

#include <gtest/gtest.h>

#include "tests/signals/preference_classifier/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

using nlohmann::json;

const Routes kRoutes = testing::code_routes();

constexpr const char* kOffList =
    "preference classifier returned an off-list route; matched to nearest configured route";
constexpr const char* kAmbiguous =
    "preference classifier returned a route matching several configured routes; falling back to "
    "'other'";
constexpr const char* kUnrecognized =
    "preference classifier returned an unrecognized route; falling back to 'other'";

// The accepted cases allow prose around the object, but two objects in one reply fail, as expected
// when the text is cut from the first opening brace to the last closing one: the words between the
// objects then break the JSON. A closing brace that comes before the only opening one counts as no
// JSON at all.
TEST(PreferenceOutput, ParseTable) {
  struct Case {
    std::string text;
    std::string route;         // expected route, or empty when it fails
    std::string error_prefix;  // expected error message prefix
    const char* warning;       // the one warning expected, or null
  };
  // Single-quoted JSON is accepted, yet an apostrophe inside a double-quoted value fails to parse.
  // An empty route is an error, whereas a blank one falls back to "other" with a warning. "code"
  // is contained in two names and is ambiguous, while the three-letter "cod" is too short to be
  // matched by containment.
  const std::vector<Case> cases = {
      {R"(I think this fits. {"route":"code_review"} Hope that helps.)", "code_review", "",
       nullptr},
      {"  \n{'route': 'docs'}\n ", "docs", "", nullptr},
      {R"({"route":"it's"})", "", "Failed to parse JSON: ", nullptr},
      {R"({"route":"docs"} and {"route":"code_review"})", "", "Failed to parse JSON: ", nullptr},
      {R"(} then {"route":"docs")", "", "No valid JSON found in output", nullptr},
      {"no braces", "", "No valid JSON found in output", nullptr},
      {R"({"route":""})", "", "Preference field is empty", nullptr},
      {R"({"route":"  "})", "other", "", kUnrecognized},
      {R"({"route":"Code Generation"})", "code_generation", "", kOffList},
      {R"({"route":"code"})", "other", "", kAmbiguous},
      {R"({"route":"cod"})", "other", "", kUnrecognized},
      {R"({"route":"OTHER"})", "other", "", nullptr},
      {R"({"route":"code_generation_task"})", "code_generation", "", kOffList},
      {R"({"route":"docs","extra":[1,{"a":2}],"second_route":null})", "docs", "", nullptr},
      {R"({"route":"docs","route":"docs"})", "", "Failed to parse JSON: duplicate field `route`",
       nullptr},
      {R"({"score":0.5})", "", "Failed to parse JSON: missing field `route`", nullptr},
      {R"({"route":7})", "", "Failed to parse JSON: invalid type", nullptr},
      {R"({"route":"docs",})", "", "Failed to parse JSON: ", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's warnings from being counted in the next.
    plovrek::testing::LogCapture logs;
    auto result = parse_preference_output(kRoutes, false, c.text);
    if (c.route.empty()) {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().kind(), SignalEvaluationError::Kind::Inference);
      EXPECT_TRUE(result.error().message().starts_with(c.error_prefix))
          << c.text << " -> " << result.error().message();
    } else {
      ASSERT_TRUE(result) << c.text << " -> " << result.error().message();
      EXPECT_EQ(result->route, c.route) << c.text;
      // These cases run unscored and give no confidence, so the result is full confidence after a
      // single attempt.
      EXPECT_EQ(result->confidence, 1.0f);
      EXPECT_EQ(result->attempts, 1u);
      EXPECT_FALSE(result->second_route);
    }
    const auto events = logs.events();
    if (c.warning == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(events.empty()) << c.text << ": " << events.front().message;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.text;
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].target, "plovrek::signals::preference_classifier");
    }
  }
}

TEST(PreferenceOutput, WarningFields) {
  plovrek::testing::LogCapture logs;
  ASSERT_TRUE(parse_preference_output(kRoutes, false, R"({"route":"Code-Review"})"));
  ASSERT_TRUE(parse_preference_output(kRoutes, false, R"({"route":"code"})"));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  // The requested field keeps the model's own spelling, not the normalised form, so a log reader
  // can see what was really returned.
  EXPECT_EQ(events[0].fields,
            (utils::log::Fields{{"requested", "Code-Review"}, {"resolved", "code_review"}}));
  EXPECT_EQ(events[1].fields, (utils::log::Fields{{"requested", "code"},
                                                  {"candidates", "code_generation, code_review"}}));
}

// Results come in four kinds, and "other" is special: "O-t-h-e-r" normalises to "other" and counts
// as exact, while "DOCS" merely counts as nearest to "docs".
TEST(PreferenceOutput, ResolveRoute) {
  EXPECT_EQ(std::get<ExactRoute>(resolve_route(kRoutes, "docs")).route, "docs");
  EXPECT_EQ(std::get<ExactRoute>(resolve_route(kRoutes, "other")).route, "other");
  EXPECT_EQ(std::get<ExactRoute>(resolve_route(kRoutes, "O-t-h-e-r")).route, "other");
  auto nearest = std::get<NearestRoute>(resolve_route(kRoutes, "DOCS"));
  EXPECT_EQ(nearest.resolved, "docs");
  EXPECT_EQ(nearest.requested, "DOCS");
  // "docs" has 4 bytes, so containment applies to it as well.
  EXPECT_EQ(std::get<NearestRoute>(resolve_route(kRoutes, "docs please")).resolved, "docs");
  auto ambiguous = std::get<AmbiguousRoute>(resolve_route(kRoutes, "Code!"));
  EXPECT_EQ(ambiguous.candidates, (std::vector<std::string>{"code_generation", "code_review"}));
  EXPECT_TRUE(std::holds_alternative<UnrecognizedRoute>(resolve_route(kRoutes, "ab")));
  // Normalising drops non-ASCII letters, so this request becomes empty. It must stay unrecognized,
  // although an empty string is contained in every name.
  EXPECT_TRUE(std::holds_alternative<UnrecognizedRoute>(resolve_route(kRoutes, "äöü")));
  // Short configured names never take part in containment.
  const Routes short_routes = {{"qa", std::nullopt}, {"math", std::nullopt}};
  EXPECT_TRUE(std::holds_alternative<UnrecognizedRoute>(resolve_route(short_routes, "qanda")));
  EXPECT_EQ(std::get<NearestRoute>(resolve_route(short_routes, "mathematics")).resolved, "math");
  // Letters are lowered, digits stay, and the dash, underscore, space, accented letter and
  // exclamation mark all disappear.
  EXPECT_EQ(normalize_route("Code-Generation_2 é!"), "codegeneration2");
}

// Null means absent, which is kept apart from invalid because confidence treats the two
// differently. Values outside 0 to 1, such as 2 and -1, pass through unclamped here. 1e39 exceeds
// the largest float, about 3.4e38, and is invalid, whereas 1e-400 underflows to an acceptable
// zero.
TEST(PreferenceOutput, LenientScore) {
  struct Case {
    json value;
    LenientScore expected;
  };
  const std::vector<Case> cases = {
      {json(nullptr), LenientScore::absent()},   {json(0.25), LenientScore::of(0.25f)},
      {json(2), LenientScore::of(2.0f)},         {json(-1), LenientScore::of(-1.0f)},
      {json(" 0.5\t"), LenientScore::of(0.5f)},  {json("+1e-1"), LenientScore::of(0.1f)},
      {json("1e-400"), LenientScore::of(0.0f)},  {json("high"), LenientScore::invalid()},
      {json("0.5x"), LenientScore::invalid()},   {json(""), LenientScore::invalid()},
      {json("inf"), LenientScore::invalid()},    {json("NaN"), LenientScore::invalid()},
      {json("1e39"), LenientScore::invalid()},   {json(1e39), LenientScore::invalid()},
      {json(true), LenientScore::invalid()},     {json::array(), LenientScore::invalid()},
      {json::object(), LenientScore::invalid()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lenient_score(c.value), c.expected) << c.value.dump();
  }
}

// In scored mode the confidence is the margin between the scores, held to 0 to 1: 0.9 - 0.4 gives
// 0.5, and 0.4 - 0.9 gives 0. An unreadable score yields 0 even beside a usable confidence of 0.8,
// which counts only when score is absent. In plain mode the scores are ignored and an unreadable
// confidence yields 1.
TEST(PreferenceOutput, ConfidenceTables) {
  struct Case {
    bool scored;
    std::string fields;
    float confidence;
  };
  const std::vector<Case> cases = {
      {false, R"("confidence":0.7)", 0.7f},
      {false, R"("confidence":"n/a")", 1.0f},
      {false, R"("confidence":3)", 1.0f},
      {false, R"("score":0.1,"second_score":0.05)", 1.0f},
      {true, R"("score":"0.9","second_score":0.4)", 0.5f},
      {true, R"("score":0.4,"second_score":0.9)", 0.0f},
      {true, R"("score":1.7)", 1.0f},
      {true, R"("score":0.6,"second_score":"x")", 0.0f},
      {true, R"("score":"high","confidence":0.8)", 0.0f},
      {true, R"("confidence":0.8)", 0.8f},
      {true, R"("second_score":0.3)", 1.0f},
      {true, R"("confidence":[1])", 0.0f},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"route":"docs",)" + c.fields + "}";
    auto result = parse_preference_output(kRoutes, c.scored, text);
    ASSERT_TRUE(result) << text;
    // A tolerance is needed because 0.9f - 0.4f need not equal 0.5f exactly.
    EXPECT_NEAR(result->confidence, c.confidence, 1e-6) << text;
  }
}

// A runner-up equal to the main route is dropped together with its score, and so is a blank or
// null one. One that matches no route, or several, is reported as "unresolved" and keeps its
// score, clamped so that 2 becomes 1.
TEST(PreferenceOutput, RunnerUpOnlyInScoredMode) {
  struct Case {
    bool scored;
    std::string fields;
    std::optional<std::string> second_route;
    std::optional<float> second_score;
  };
  const std::vector<Case> cases = {
      {true, R"("second_route":"code_review","second_score":0.4)", "code_review", 0.4f},
      {true, R"("second_route":" Code Review ")", "code_review", std::nullopt},
      {true, R"("second_route":"docs","second_score":0.4)", std::nullopt, std::nullopt},
      {true, R"("second_route":"banana","second_score":2)", "unresolved", 1.0f},
      {true, R"("second_route":"code","second_score":0.2)", "unresolved", 0.2f},
      {true, R"("second_route":"  ")", std::nullopt, std::nullopt},
      {true, R"("second_route":null)", std::nullopt, std::nullopt},
      {true, R"("second_route":"other")", "other", std::nullopt},
      {false, R"("second_route":"code_review","second_score":0.4)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    plovrek::testing::LogCapture logs;
    const std::string text = R"({"route":"docs",)" + c.fields + "}";
    auto result = parse_preference_output(kRoutes, c.scored, text);
    ASSERT_TRUE(result) << text;
    EXPECT_EQ(result->second_route, c.second_route) << text;
    EXPECT_EQ(result->second_score, c.second_score) << text;
    // "Code Review" and "banana" would each log a warning as the main route; as runner-up they
    // must not.
    EXPECT_TRUE(logs.events().empty()) << text;
  }
}

}  // namespace
}  // namespace plovrek::signals::preference_classifier
