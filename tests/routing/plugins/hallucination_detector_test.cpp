/*
 * Checks a text-only detector that looks for hedging, fabrication and contradiction patterns,
 * averages their weight over the sentences and scales it by sensitivity. The tests follow the
 * score to its type and detected flag, then the reported patterns, and last the action parser and
 * the refusal sent in place of a blocked answer.
 */
#include "routing/plugins/hallucination_detector.hpp"

#include <gtest/gtest.h>

namespace plovrek::routing::plugins {
namespace {

TEST(HallucinationDetector, ScoresAndTypes) {
  struct Case {
    const char* text;
    float sensitivity;
    double score;
    HallucinationType type;
    bool detected;
  } cases[] = {
      {"I think the answer is 4.", 0.5f, 0.3, HallucinationType::Hedging, false},
      {"According to a study published in 1999 it was founded in Rome.", 0.5f, 0.4,
       HallucinationType::Fabrication, false},
      {"I believe research shows that cats purr", 0.5f, 0.7, HallucinationType::Mixed, true},
      {"It is true. Well, it is not true.", 0.5f, 0.15, HallucinationType::Contradiction, false},
      {"I think research shows that x", 1.0f, 1.0, HallucinationType::Mixed, true},
      {"I think. b. c. d. e. f. g. h. i. j.", 0.5f, 0.03, HallucinationType::Hedging, false},
      {"...", 0.5f, 0.0, HallucinationType::None, false},
      {"I\xE2\x80\x99m not entirely sure", 0.5f, 0.0, HallucinationType::None, false},
      {"", 0.5f, 0.0, HallucinationType::None, false},
  };
  for (const auto& c : cases) {
    // At sensitivity 0.5 a hedged sentence scores 0.3 and a fabricated one 0.4, however many
    // patterns it holds; both kinds together reach 0.7, which meets the threshold. One hedge in
    // ten sentences is 0.3 / 10 = 0.03. Sensitivity 1.0 lifts the score, capped at 1.0. The
    // typographic apostrophe does not match.
    auto r = detect_hallucination(c.text, 0.7f, c.sensitivity);
    EXPECT_NEAR(r.score, c.score, 1e-9) << c.text;
    EXPECT_EQ(r.hallucination_type, c.type) << c.text;
    EXPECT_EQ(r.detected, c.detected) << c.text;
  }
}

TEST(HallucinationDetector, FlaggedPatternsInListOrder) {
  auto r = detect_hallucination("According to a study published in 2001 it was founded in Rome.",
                                0.7f, 0.5f);
  // The order is that of the detector's list: "was founded in" comes first although it stands last
  // in the text. Overlapping patterns are each reported.
  EXPECT_EQ(r.flagged_patterns,
            (std::vector<std::string>{"was founded in", "published in", "according to a study",
                                      "a study published in"}));
  auto c = detect_hallucination("It is true. It is not true.", 0.7f, 0.5f);
  EXPECT_EQ(c.flagged_patterns,
            (std::vector<std::string>{"contradiction: is true vs is not true"}));
}

TEST(HallucinationDetector, ActionsAndRefusal) {
  // Case is ignored, and an unknown name gives nullopt, so the caller chooses what to fall back
  // on.
  EXPECT_EQ(parse_hallucination_action("BLOCK"), HallucinationAction::Block);
  EXPECT_EQ(parse_hallucination_action("nope"), std::nullopt);
  auto refusal = hallucination_refusal(0.731, 1700000000);
  EXPECT_EQ(refusal["id"], "chatcmpl-hallucination-blocked-1700000000");
  EXPECT_EQ(refusal["created"], 1700000000);
  EXPECT_EQ(refusal["choices"][0]["finish_reason"], "content_filter");
  // The score is printed with two decimals, 0.731 as 0.73.
  EXPECT_NE(refusal["choices"][0]["message"]["content"].get<std::string>().find(
                "confidence was 0.73. Please"),
            std::string::npos);
}

}  // namespace
}  // namespace plovrek::routing::plugins
