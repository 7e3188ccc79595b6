#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/schema/signals.hpp"
#include "signals/evaluator.hpp"
#include "signals/language/detector.hpp"

namespace plovrek::signals::language {

// The two-letter code of a detected ISO 639-3 code, for the 69 languages the signal knows.
std::optional<std::string_view> iso639_1_for(std::string_view iso639_3);

// Whether the request text is written in the configured two-letter language. A failed
// detection is a non-matching result, never an error.
class LanguageSignalEvaluator : public InlineSignalEvaluator {
 public:
  LanguageSignalEvaluator(std::string_view configured_name, std::string_view language,
                          std::shared_ptr<const LanguageDetector> detector);
  // With the shared CLD2 detector.
  static std::shared_ptr<LanguageSignalEvaluator> from_config(
      const config::schema::LanguageSignal& signal);

  std::string_view signal_name() const override { return name_; }
  std::string_view signal_type() const override { return "language"; }
  EvaluationOutcome evaluate_inline(const SignalEvaluationContext& ctx) const override;

  SignalEvaluationResult evaluate_text(std::string_view text) const;
  const std::string& expected_language() const { return expected_; }

 private:
  std::string name_;
  std::string expected_;  // the configured code in Unicode lower case, not trimmed
  std::shared_ptr<const LanguageDetector> detector_;
};

}  // namespace plovrek::signals::language
