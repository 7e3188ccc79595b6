/*
 * Searches the request text for the configured keywords and combines the hits with And, Or or Nor.
 * The constructor prepares the search form of each keyword once; evaluation then picks the text
 * itself or its lower-cased form to search in. Text and keywords must be lower-cased by the same
 * rule, or a hit could be missed. The result carries the operator and the keywords found as
 * metadata.
 */
#include "signals/keyword.hpp"

#include "utils/lowercase.hpp"
#include "utils/substring.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals::keyword {

namespace {

std::string_view operator_name(KeywordMatchOperator op) {
  switch (op) {
    case KeywordMatchOperator::And:
      return "And";
    case KeywordMatchOperator::Or:
      return "Or";
    case KeywordMatchOperator::Nor:
      return "Nor";
  }
  // Reached only when op holds a value outside the enumerators.
  return "Or";
}

}  // namespace

KeywordSignalEvaluator::KeywordSignalEvaluator(std::string_view configured_name,
                                               const std::vector<std::string>& keywords,
                                               bool case_sensitive, KeywordMatchOperator op)
    : name_("keyword." + std::string(configured_name)),
      case_sensitive_(case_sensitive),
      operator_(op) {
  for (const auto& configured : keywords) {
    std::string trimmed(utils::trim_white_space(configured));
    if (trimmed.empty()) continue;
    // Built before the move below empties trimmed. Without case sensitivity, " Error " is kept as
    // "Error" and searched as "error".
    std::string search = case_sensitive ? trimmed : utils::to_lower_full(trimmed);
    keywords_.push_back({std::move(trimmed), std::move(search)});
  }
}

std::shared_ptr<KeywordSignalEvaluator> KeywordSignalEvaluator::from_config(
    const config::schema::KeywordSignal& signal) {
  // A signal without an operator uses Or.
  auto op = KeywordMatchOperator::Or;
  if (signal.operator_) {
    switch (*signal.operator_) {
      case config::schema::KeywordOperator::And:
        op = KeywordMatchOperator::And;
        break;
      case config::schema::KeywordOperator::Or:
        op = KeywordMatchOperator::Or;
        break;
      case config::schema::KeywordOperator::Nor:
        op = KeywordMatchOperator::Nor;
        break;
    }
  }
  return std::make_shared<KeywordSignalEvaluator>(signal.name, signal.keywords,
                                                  signal.case_sensitive.value_or(false), op);
}

SignalEvaluationResult KeywordSignalEvaluator::evaluate_text(std::string_view text) const {
  // The lowered form is not read in case-sensitive mode, so an empty view stands in and the
  // conversion is skipped.
  if (case_sensitive_) return evaluate_text(text, {});
  return evaluate_text(text, utils::to_lower_full(text));
}

SignalEvaluationResult KeywordSignalEvaluator::evaluate_text(std::string_view text,
                                                             std::string_view lowered) const {
  const std::string_view haystack = case_sensitive_ ? text : lowered;

  std::string matches;
  std::size_t match_count = 0;
  // The loop does not stop at the first hit, even for Or, because the metadata lists each keyword
  // found. A keyword configured twice counts twice here and in keywords_.size(), so And still
  // works.
  for (const auto& kw : keywords_) {
    if (utils::find_substring(haystack, kw.search_form) == std::string_view::npos) continue;
    if (match_count++ > 0) matches.push_back(',');
    matches += kw.keyword;
  }

  bool matched = false;
  switch (operator_) {
    case KeywordMatchOperator::And:
      // Without the empty check, And over no keywords would compare 0 with 0 and match every text.
      matched = !keywords_.empty() && match_count == keywords_.size();
      break;
    case KeywordMatchOperator::Or:
      matched = match_count > 0;
      break;
    case KeywordMatchOperator::Nor:
      // With no keywords left after trimming, this holds for every text.
      matched = match_count == 0;
      break;
  }

  SignalEvaluationResult result(name_, matched ? 1.0f : 0.0f, matched);
  // Hits are listed even when the signal does not match: Nor with "error" in the text scores 0 and
  // still reports it.
  if (match_count > 0) result.metadata.emplace("matches", std::move(matches));
  result.metadata.emplace("operator", std::string(operator_name(operator_)));
  return result;
}

EvaluationOutcome KeywordSignalEvaluator::evaluate_inline(
    const SignalEvaluationContext& ctx) const {
  if (case_sensitive_) return evaluate_text(ctx.text, {});
  return evaluate_text(ctx.text, ctx.lowered_text());
}

}  // namespace plovrek::signals::keyword
