#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "benchmark/accuracy.hpp"
#include "benchmark/latency.hpp"
#include "benchmark/runner/context.hpp"
#include "benchmark/test_set.hpp"
#include "error/chain.hpp"
#include "routing/decision_engine.hpp"

namespace plovrek::benchmark::runner {

// One routed case, for the cost step.
struct CaseResult {
  std::string case_id;
  std::string selected_model;  // empty when no decision was made
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

struct AccuracyRun {
  AccuracyResults accuracy;
  LatencyResults latency;
  std::vector<CaseResult> cases;
};

// Correct when a model was selected, it is the expected one byte for byte, and the expected
// decision, when given, is the matched rule's name (a default decision has none).
bool is_correct(const LabeledTestCase& test_case,
                const std::optional<routing::DecisionResult>& decision);

// Routes every case, one after another, judging and timing each. Never fails in practice: every
// case yields one sample and one result.
boost::asio::awaitable<std::expected<AccuracyRun, error::ErrorChain>> run_accuracy_and_latency(
    const BenchmarkContext& context, const LabeledTestSet& test_set);

}  // namespace plovrek::benchmark::runner
