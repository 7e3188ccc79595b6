#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"

namespace plovrek::signals::keyword {

enum class KeywordMatchOperator { And, Or, Nor };

// Whether the request text contains configured keywords: plain substring matching, no model,
// no failure.
class KeywordSignalEvaluator : public InlineSignalEvaluator {
 public:
  struct Keyword {
    std::string keyword;      // as configured, trimmed
    std::string search_form;  // the keyword, lower-cased unless case-sensitive
  };

  // Keywords are trimmed of White_Space (blank ones dropped) and lower-cased here, once.
  KeywordSignalEvaluator(std::string_view configured_name, const std::vector<std::string>& keywords,
                         bool case_sensitive, KeywordMatchOperator op);

  static std::shared_ptr<KeywordSignalEvaluator> from_config(
      const config::schema::KeywordSignal& signal);

  std::string_view signal_name() const override { return name_; }
  std::string_view signal_type() const override { return "keyword"; }
  EvaluationOutcome evaluate_inline(const SignalEvaluationContext& ctx) const override;

  // The synchronous body of `evaluate`.
  SignalEvaluationResult evaluate_text(std::string_view text) const;
  // The same with the text's lower-cased form already at hand (shared by the request's signals).
  SignalEvaluationResult evaluate_text(std::string_view text, std::string_view lowered) const;

  const std::vector<Keyword>& keywords() const { return keywords_; }

 private:
  std::string name_;
  std::vector<Keyword> keywords_;
  bool case_sensitive_;
  KeywordMatchOperator operator_;
};

}  // namespace plovrek::signals::keyword
