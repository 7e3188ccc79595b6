/*
 * Implements the request context, the error texts and the result collection that signal evaluators
 * work with. Constructing a context creates one block of shared state, and copies of the context
 * point into that same block, so an outcome stored through one copy is visible through the others.
 * The with_ methods are for building: they consume a temporary or moved-from object and hand it
 * back. Results are then collected by name, one per name.
 */
#include "signals/models.hpp"

#include "utils/escape.hpp"
#include "utils/lowercase.hpp"

namespace plovrek::signals {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Kind grows. The return after it is reached just for values outside the enumeration.
std::string_view kind_name(SignalEvaluationError::Kind kind) {
  switch (kind) {
    case SignalEvaluationError::Kind::Timeout:
      return "Timeout";
    case SignalEvaluationError::Kind::Inference:
      return "Inference";
    case SignalEvaluationError::Kind::InvalidContext:
      return "InvalidContext";
    case SignalEvaluationError::Kind::DuplicateSignal:
      return "DuplicateSignal";
  }
  return "Inference";
}

}  // namespace

std::string SignalEvaluationError::to_string() const {
  switch (kind_) {
    case Kind::Timeout:
      return "timeout: " + message_;
    case Kind::Inference:
      return "inference: " + message_;
    case Kind::InvalidContext:
      return "invalid context: " + message_;
    case Kind::DuplicateSignal:
      return "duplicate signal name: " + message_;
  }
  return message_;
}

std::string SignalEvaluationError::debug_string() const {
  return fmt::format("{}({})", kind_name(kind_), utils::quote_escaped(message_));
}

// The message is left out, which keeps the metric to four label values. The views refer to string
// literals and so outlive the error object.
std::string_view SignalEvaluationError::metric_label() const {
  switch (kind_) {
    case Kind::Timeout:
      return "timeout";
    case Kind::Inference:
      return "inference";
    case Kind::InvalidContext:
      return "invalid_context";
    case Kind::DuplicateSignal:
      return "duplicate_signal";
  }
  return "inference";
}

namespace {

// The shared state of one request, made in one allocation; the context's pointers share its
// ownership and point into it.
struct RequestCells {
  OutcomeCell<ClassifierOutcome> domain_outcome;
  OutcomeCell<FactCheckOutcome> fact_check_outcome;
  OutcomeCell<UserFeedbackOutcome> user_feedback_outcome;
  OutcomeCell<PreferenceOutcome> preference_outcome;
  utils::async::Mutex<EmbeddingMap> embeddings;
  utils::async::Mutex<std::vector<ExternalCallUsage>> external_calls;
  LoweredText lowered;
};

// Uses the aliasing constructor of shared_ptr: the pointer leads to one member but counts
// references on the whole block. Holding nothing but the embeddings thus keeps all the cells alive
// until that last pointer goes.
template <class T>
std::shared_ptr<T> part_of(const std::shared_ptr<RequestCells>& cells, T RequestCells::*member) {
  return std::shared_ptr<T>(cells, &((*cells).*member));
}

}  // namespace

SignalEvaluationContext::SignalEvaluationContext(std::string request_id, std::string text)
    : request_id(std::move(request_id)),
      text(std::move(text)),
      created_at(std::chrono::steady_clock::now()) {
  // The local pointer ends with the constructor, and from then on the seven members keep the block
  // alive. The cache and the semaphore are not part of it and stay null until set.
  const auto cells = std::make_shared<RequestCells>();
  domain_outcome = part_of(cells, &RequestCells::domain_outcome);
  fact_check_outcome = part_of(cells, &RequestCells::fact_check_outcome);
  user_feedback_outcome = part_of(cells, &RequestCells::user_feedback_outcome);
  preference_outcome = part_of(cells, &RequestCells::preference_outcome);
  embeddings = part_of(cells, &RequestCells::embeddings);
  external_calls = part_of(cells, &RequestCells::external_calls);
  lowered = part_of(cells, &RequestCells::lowered);
}

// Once ready_ is true, value_ is not written again, so callers may read the returned reference
// without the lock while this object lives. The argument matters just for the call that fills the
// value: a later call with another text still gets the first one's lower case.
const std::string& LoweredText::get(std::string_view text) {
  if (ready_.load(std::memory_order_acquire)) return value_;
  std::lock_guard lock(mutex_);
  // Another thread may have filled the value while this one waited for the lock. A relaxed load is
  // enough because the mutex already orders the two threads.
  if (!ready_.load(std::memory_order_relaxed)) {
    value_ = utils::to_lower_full(text);
    // Must follow the write to value_: paired with the acquire load above, it ensures that a
    // thread seeing true also sees the finished string. If lower-casing throws, the flag stays
    // false and the next caller tries again.
    ready_.store(true, std::memory_order_release);
  }
  return value_;
}

SignalEvaluationContext SignalEvaluationContext::with_user_id(std::string id) && {
  user_id = std::move(id);
  return std::move(*this);
}

SignalEvaluationContext SignalEvaluationContext::with_metadata(std::string key,
                                                               std::string value) && {
  // A repeated key replaces the earlier value.
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

SignalEvaluationContext SignalEvaluationContext::with_tpot_cache(
    std::shared_ptr<cache::TpotCache> cache) && {
  tpot_cache = std::move(cache);
  return std::move(*this);
}

SignalEvaluationContext SignalEvaluationContext::with_inference_semaphore(
    std::shared_ptr<utils::async::Semaphore> semaphore) && {
  inference_semaphore = std::move(semaphore);
  return std::move(*this);
}

SignalEvaluationResult SignalEvaluationResult::with_metadata(std::string key,
                                                             std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::expected<void, SignalEvaluationError> SignalEvaluationCollection::insert_result(
    SignalEvaluationResult result) {
  // A copy, because the map needs its own key while the result keeps its name and is moved in
  // beside it.
  std::string name = result.name;
  if (results.contains(name)) {
    return std::unexpected(SignalEvaluationError::duplicate_signal(std::move(name)));
  }
  results.emplace(std::move(name), std::move(result));
  return {};
}

}  // namespace plovrek::signals
