/*
 * Checks how keyword signals clean their keywords, search a text, combine the hits with Or, And or
 * Nor, and are built from config. The matching rules are tested on evaluate_text, which needs no
 * context or runtime, and a single test goes through evaluate to show that it reads the context's
 * text. Results name the operator, and list the keywords found in their original spelling when
 * there are any.
 */
#include "signals/keyword.hpp"

#include <gtest/gtest.h>

#include "signals/registration.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::signals::keyword {
namespace {

using Op = KeywordMatchOperator;

TEST(KeywordSignalEvaluatorTest, KeywordsAreTrimmedAndBlankOnesDropped) {
  KeywordSignalEvaluator e("greeting", {" Hello ", "", "  "}, false, Op::Or);
  ASSERT_EQ(e.keywords().size(), 1u);
  // Each keyword keeps two forms: the trimmed original, used for reporting, and the lower-cased
  // one for a search that ignores case.
  EXPECT_EQ(e.keywords()[0].keyword, "Hello");
  EXPECT_EQ(e.keywords()[0].search_form, "hello");
  EXPECT_EQ(e.signal_name(), "keyword.greeting");
  EXPECT_EQ(e.signal_type(), "keyword");
}

// Hits are listed in keyword order, not text order, so "b then a" gives "a,b". They are listed
// even when the signal does not match, as with And when one keyword is absent, or Nor when one is
// present.
TEST(KeywordSignalEvaluatorTest, MatchingTable) {
  struct Case {
    std::vector<std::string> keywords;
    bool case_sensitive;
    Op op;
    std::string text;
    bool matched;
    // No value means that the metadata must have no such entry, not an empty one.
    std::optional<std::string> matches;
    std::string op_name;
  };
  // The search is for substrings, so cat is found in concatenate, and a keyword given twice is
  // reported twice. With no keywords Or is false and Nor true, but And is false as well, although
  // nothing is left unfound.
  const Case cases[] = {
      {{"GPU"}, false, Op::Or, "which gpu is best", true, "GPU", "Or"},
      {{"GPU"}, true, Op::Or, "which gpu is best", false, std::nullopt, "Or"},
      {{"cat"}, false, Op::Or, "concatenate these", true, "cat", "Or"},
      {{"a", "b"}, false, Op::And, "a", false, "a", "And"},
      {{"a", "b"}, false, Op::And, "b then a", true, "a,b", "And"},
      {{"x", "y"}, false, Op::Nor, "has y", false, "y", "Nor"},
      {{"x", "y"}, false, Op::Nor, "nothing here", true, std::nullopt, "Nor"},
      {{}, false, Op::And, "anything", false, std::nullopt, "And"},
      {{}, false, Op::Or, "anything", false, std::nullopt, "Or"},
      {{}, false, Op::Nor, "anything", true, std::nullopt, "Nor"},
      {{"Äpfel"}, false, Op::Or, "ich mag äpfel", true, "Äpfel", "Or"},
      {{"dup", "dup"}, false, Op::Or, "dup dup", true, "dup,dup", "Or"},
      // Final sigma needs context: ΟΔΟΣ lower-cases to οδος with a final ς.
      {{"ΟΔΟΣ"}, false, Op::Or, "μια οδος", true, "ΟΔΟΣ", "Or"},
      {{"hello"}, false, Op::Or, "  HELLO  ", true, "hello", "Or"},
  };
  for (const auto& c : cases) {
    KeywordSignalEvaluator e("k", c.keywords, c.case_sensitive, c.op);
    auto r = e.evaluate_text(c.text);
    EXPECT_EQ(r.matched, c.matched) << c.text;
    EXPECT_EQ(r.score, c.matched ? 1.0f : 0.0f) << c.text;
    EXPECT_EQ(r.name, "keyword.k");
    auto it = r.metadata.find("matches");
    if (c.matches) {
      // Fatal on purpose: it leaves the test before the next line could read through the end
      // iterator.
      ASSERT_NE(it, r.metadata.end()) << c.text;
      EXPECT_EQ(it->second, *c.matches) << c.text;
    } else {
      EXPECT_EQ(it, r.metadata.end()) << c.text;
    }
    EXPECT_EQ(r.metadata.at("operator"), c.op_name);
  }
}

TEST(KeywordSignalEvaluatorTest, EvaluateReadsTheContextText) {
  KeywordSignalEvaluator e("billing", {"refund"}, false, Op::Or);
  auto outcome = utils::async::block_on(e.evaluate(SignalEvaluationContext("r", "REFUND please")));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->matched);
}

TEST(KeywordSignalEvaluatorTest, RegistrationBuildsFromConfigInOrder) {
  // With the case setting left out, URGENT still has to find "urgent" below, so the default
  // ignores case.
  config::schema::KeywordSignal plain{"urgent", {"URGENT"}, std::nullopt, std::nullopt};
  config::schema::KeywordSignal strict{
      "codes", {"GPU", "CPU"}, true, config::schema::KeywordOperator::And};
  EvaluatorRegistry registry;
  register_keyword_evaluators(registry, {plain, strict});
  ASSERT_EQ(registry.evaluators().size(), 2u);
  EXPECT_EQ(registry.evaluators()[0]->signal_name(), "keyword.urgent");
  EXPECT_EQ(registry.evaluators()[1]->signal_name(), "keyword.codes");

  auto urgent = KeywordSignalEvaluator::from_config(plain)->evaluate_text("this is urgent");
  EXPECT_TRUE(urgent.matched);
  EXPECT_EQ(urgent.metadata.at("operator"), "Or");  // no operator means OR
  // Case counts here, so gpu is not GPU and only CPU is found. And needs both, so there is no
  // match, but the one hit is still listed.
  auto codes = KeywordSignalEvaluator::from_config(strict)->evaluate_text("gpu and CPU");
  EXPECT_FALSE(codes.matched);
  EXPECT_EQ(codes.metadata.at("matches"), "CPU");
  EXPECT_EQ(codes.metadata.at("operator"), "And");
}

}  // namespace
}  // namespace plovrek::signals::keyword
