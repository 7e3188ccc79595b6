#pragma once

// How one test case becomes a routing request; the accuracy run and the load simulation share it.

#include <optional>
#include <string>
#include <vector>

#include "benchmark/runner/context.hpp"
#include "benchmark/test_set.hpp"
#include "signals/models.hpp"

namespace plovrek::benchmark::runner {

// The contents of the messages in order, joined by "\n\n"; roles play no part.
std::string extract_text_content(const std::vector<TestMessage>& messages);

// The content, untrimmed, of the last message whose role is "user" in any ASCII case and whose
// content holds a character that is not white space; absent when there is none.
std::optional<std::string> follow_up_message(const std::vector<TestMessage>& messages);

// The model names joined by ",", in configuration order.
std::string candidate_models_text(const BenchmarkContext& context);

// A fresh evaluation context for the case: its id as request id, the extracted text, the
// follow-up message, the run's TPOT cache and inference gate, and the candidate models.
signals::SignalEvaluationContext case_evaluation_context(const BenchmarkContext& context,
                                                         const LabeledTestCase& test_case,
                                                         std::string text,
                                                         const std::string& candidate_models);

}  // namespace plovrek::benchmark::runner
