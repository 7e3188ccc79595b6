#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/schema/config.hpp"
#include "models/caller/model_caller.hpp"
#include "models/registry/registry.hpp"
#include "signals/evaluator.hpp"
#include "utils/log.hpp"

// The signal kinds as the layers above the configuration see them, one row each, keyed by the
// catalog key of config/signal_kinds.hpp (whose rows decode and validate a kind): how start-up
// registers a kind's evaluators, which parts of the request context they read, and how rule
// conditions read their results. The server's and the benchmark's start-up, the road's context
// and the rule matcher read this table instead of naming kinds.
namespace plovrek::signals {

// When start-up registers a kind. The server registers stage by stage in this order, and within
// a stage in table order: that order is the order of evaluation. The benchmark registers the
// Plain and Downloaded kinds in table order and skips the others.
enum class RegistrationStage {
  Plain,       // plain computation over the request
  Upstream,    // asks a model upstream
  Classifier,  // a local classifier whose model loads on first use
  Downloaded,  // model files resolved (perhaps downloaded) at start-up, which may fail
};
inline constexpr RegistrationStage kRegistrationStages[] = {
    RegistrationStage::Plain, RegistrationStage::Upstream, RegistrationStage::Classifier,
    RegistrationStage::Downloaded};

// What registering may need besides the configuration; the run time fills it.
struct RegistrationInputs {
  // For the Upstream kinds: the configured models and the caller they call them through (the
  // server's HTTP caller: uncached, untrimmed, over the road's per-worker pools).
  std::shared_ptr<const models::ModelRegistry> model_registry{};
  std::shared_ptr<models::ModelCaller> model_caller{};
  // The caller's log target, for the warnings a registration gives.
  utils::log::Logger log;
};

using RegistrationResult = std::expected<void, SignalEvaluationError>;

// The parts of the request context that only some kinds read: the road builds each one only
// when a registered kind needs it (the preference context walks the whole conversation).
enum ContextPart : unsigned {
  kCandidateModels = 1u << 0,  // the "candidate_models" metadata: every model name, sorted
  kFollowUpMessage = 1u << 1,
  kPreferenceContext = 1u << 2,
};
using ContextParts = unsigned;

// A metadata field of a kind's results that a condition with a string value compares with.
struct TextField {
  std::string_view key;
  // A ","-separated list, compared item by item (empty items too); `equals` trims each item.
  bool list = false;
  // Whether `contains` trims the items as well.
  bool trim_for_contains = false;
};

struct SignalKindEntry {
  std::string_view key;
  RegistrationStage stage;
  // Appends one evaluator per configured signal of the kind, in configuration order. Only the
  // Downloaded kinds fail.
  RegistrationResult (*register_evaluators)(EvaluatorRegistry&, const config::schema::Config&,
                                            const RegistrationInputs&);
  ContextParts needs = 0;
  // What `equals` and `contains` with a string look at, in order; none: they never hold.
  std::span<const TextField> text_fields{};
  // A metadata field whose number, when present and parsable, numeric conditions compare in
  // place of the score; empty: none.
  std::string_view number_field{};
};

// Every kind, in table order.
std::span<const SignalKindEntry> signal_kinds();

// The row of a signal key's kind (the text before its first "."); null for none.
const SignalKindEntry* signal_kind_of(std::string_view signal_key);

// The keys of the Downloaded kinds joined with "/" ("embedding/domain"), as the warning that
// skips them names them.
std::string downloaded_kinds_text();

// The context parts the registered kinds need.
ContextParts context_needs(const EvaluatorRegistry& registry);

}  // namespace plovrek::signals
