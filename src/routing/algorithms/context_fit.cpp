/*
 * Filters model references down to those whose context window can hold the request. Needed tokens
 * are compared with the window left after headroom; an unknown window counts as fitting, and a
 * filter that would remove everything is dropped.
 */
#include "routing/algorithms/context_fit.hpp"

#include <limits>

#include "chat/context_window.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::algorithms {

namespace {

inline const utils::log::Logger kContextFitLog{"plovrek::routing::algorithms"};

}  // namespace

std::uint64_t ContextFitCheck::needed_tokens() const {
  std::uint64_t sum = 0;
  // Wrapping round would make a huge request look small; the maximum keeps it too large for
  // ordinary windows.
  if (__builtin_add_overflow(estimated_tokens, reserved_output_tokens, &sum)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return sum;
}

std::optional<std::uint64_t> ContextFitCheck::effective_window(std::string_view model) const {
  if (!context_windows) return std::nullopt;
  auto it = context_windows->find(std::string(model));
  if (it == context_windows->end()) return std::nullopt;
  return chat::effective_context_window(it->second, headroom_ratio);
}

bool ContextFitCheck::fits(std::string_view model) const {
  auto window = effective_window(model);
  // The limit is inclusive: a window of 8192 with 0.1 headroom leaves 7372, so 7372 needed tokens
  // fit and 7373 do not.
  return !window || needed_tokens() <= *window;
}

std::vector<config::schema::ModelRefConfig> ContextFitCheck::eligible_refs(
    const std::vector<config::schema::ModelRefConfig>& model_refs) const {
  std::vector<config::schema::ModelRefConfig> fitting;
  for (const auto& ref : model_refs) {
    if (fits(ref.model)) fitting.push_back(ref);
  }
  // Returns before the logging loop, since nothing is skipped in this case.
  if (fitting.empty()) return model_refs;
  for (const auto& ref : model_refs) {
    if (fits(ref.model)) continue;
    kContextFitLog.info(
        "Skipping model ref: estimated request exceeds effective context window",
        {{"model", ref.model},
         {"estimated_tokens", std::to_string(needed_tokens())},
         {"effective_window", std::to_string(effective_window(ref.model).value_or(0))}});
  }
  return fitting;
}

}  // namespace plovrek::routing::algorithms
