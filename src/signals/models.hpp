#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/tpot_cache.hpp"
#include "utils/async/mutex.hpp"
#include "utils/async/once_cell.hpp"
#include "utils/async/semaphore.hpp"

namespace plovrek::signals {

// Why one evaluator produced no result.
class SignalEvaluationError {
 public:
  enum class Kind { Timeout, Inference, InvalidContext, DuplicateSignal };

  static SignalEvaluationError timeout(std::string message) {
    return {Kind::Timeout, std::move(message)};
  }
  static SignalEvaluationError inference(std::string message) {
    return {Kind::Inference, std::move(message)};
  }
  static SignalEvaluationError invalid_context(std::string message) {
    return {Kind::InvalidContext, std::move(message)};
  }
  static SignalEvaluationError duplicate_signal(std::string message) {
    return {Kind::DuplicateSignal, std::move(message)};
  }

  Kind kind() const { return kind_; }
  const std::string &message() const { return message_; }

  // "timeout: {}", "inference: {}", "invalid context: {}", "duplicate signal name: {}".
  std::string to_string() const;
  // The variant name and the quoted, escaped message: Inference("boom").
  std::string debug_string() const;
  // The `error_type` label of the signal-error metric: "timeout", "inference", ...
  std::string_view metric_label() const;

  bool operator==(const SignalEvaluationError &) const = default;

 private:
  SignalEvaluationError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Per-request outcomes of the classifiers, memoised so each classifier runs once per request.
struct ClassifierOutcome {
  std::string label;
  std::int32_t class_index = 0;
  float confidence = 0.0f;
};

struct FactCheckOutcome {
  std::string label;  // "FACT_CHECK_NEEDED" or "NO_FACT_CHECK_NEEDED"
  float confidence = 0.0f;
};

struct UserFeedbackOutcome {
  std::string label;  // "satisfied", "need_clarification", "want_different", "wrong_answer"
  float confidence = 0.0f;
};

struct PreferenceOutcome {
  std::string label;
  std::optional<std::string> runner_up;
  float confidence = 0.0f;
};

// A memo cell: the outcome, or the message of the failed classification.
template <class Outcome>
using OutcomeCell = utils::async::OnceCell<std::expected<Outcome, std::string>>;

// An upstream call made while classifying; the pipeline prices it into the request.
struct ExternalCallUsage {
  std::string model;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// Embeddings computed for one request, keyed by EmbeddingCacheKey::to_string_key.
using EmbeddingMap = std::unordered_map<std::string, std::vector<float>>;

// A text lower-cased once, on first use, for every evaluator of the request that matches
// without case. Not std::call_once: glibc ends the first call on every fresh flag with a futex
// wake, a system call per request.
class LoweredText {
 public:
  const std::string &get(std::string_view text);

 private:
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::string value_;
};

// The upstream calls the signals of one request made, for its routing cost.
using ExternalCalls = std::shared_ptr<utils::async::Mutex<std::vector<ExternalCallUsage>>>;

// The one input of every evaluator. Copying it (one copy per evaluator task) deep-copies the
// texts and metadata and shares the per-request state: the outcome cells, the embeddings, the
// external-call list, the TPOT cache and the inference semaphore.
struct SignalEvaluationContext {
  SignalEvaluationContext(std::string request_id, std::string text);

  SignalEvaluationContext with_user_id(std::string user_id) &&;
  SignalEvaluationContext with_metadata(std::string key, std::string value) &&;
  SignalEvaluationContext with_tpot_cache(std::shared_ptr<cache::TpotCache> cache) &&;
  SignalEvaluationContext with_inference_semaphore(
      std::shared_ptr<utils::async::Semaphore> semaphore) &&;

  std::string request_id;
  std::string text;
  std::string user_id = "anonymous";
  std::optional<std::string> follow_up_message;
  std::map<std::string, std::string> metadata;  // "candidate_models": comma-joined model names
  std::chrono::steady_clock::time_point created_at;
  std::shared_ptr<OutcomeCell<ClassifierOutcome>> domain_outcome;
  std::shared_ptr<OutcomeCell<FactCheckOutcome>> fact_check_outcome;
  std::shared_ptr<OutcomeCell<UserFeedbackOutcome>> user_feedback_outcome;
  std::shared_ptr<OutcomeCell<PreferenceOutcome>> preference_outcome;
  std::optional<std::string> preference_context;
  std::shared_ptr<utils::async::Mutex<EmbeddingMap>> embeddings;
  std::shared_ptr<cache::TpotCache> tpot_cache;  // null: none
  ExternalCalls external_calls;
  std::shared_ptr<utils::async::Semaphore> inference_semaphore;  // null: ungated
  std::shared_ptr<LoweredText> lowered;

  // `text` lower-cased; computed by the first caller of the request and shared.
  const std::string &lowered_text() const { return lowered->get(text); }
};

// One signal's outcome. Metadata iterates in ascending key order.
struct SignalEvaluationResult {
  SignalEvaluationResult(std::string name, float score, bool matched)
      : name(std::move(name)), score(score), matched(matched) {}

  SignalEvaluationResult with_metadata(std::string key, std::string value) &&;

  std::string name;
  std::map<std::string, std::string> metadata;
  float score = 0.0f;
  bool matched = false;
};

struct EvaluatorErrorRecord {
  std::string signal_name;
  SignalEvaluationError error;
};

struct SignalEvaluationCollection {
  // Stores the result under its name; a second result under one name is refused with
  // DuplicateSignal (the name as message) and the first stays.
  std::expected<void, SignalEvaluationError> insert_result(SignalEvaluationResult result);

  std::map<std::string, SignalEvaluationResult> results;
  std::vector<EvaluatorErrorRecord> errors;
};

}  // namespace plovrek::signals

template <>
struct fmt::formatter<plovrek::signals::SignalEvaluationError> : fmt::formatter<std::string> {
  auto format(const plovrek::signals::SignalEvaluationError &e, fmt::format_context &ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
