/*
 * Picks a configured model for a decision, then checks that the request fits its context window.
 * resolve_routed_model deals only with names, while check_context_window_and_reroute takes its
 * result and searches wider and wider sets of candidates for one that fits. Neither changes the
 * action or the exchange: the caller gets a name back and has to apply it. Every departure from
 * the given model is logged.
 */
#include "server/routes/chat_completions/routing.hpp"

#include "server/routes/chat_completions/log.hpp"
#include "utils/log.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

std::string window_text(const routing::algorithms::ContextFitCheck& fit, std::string_view model) {
  auto w = fit.effective_window(model);
  return w ? std::to_string(*w) : "none";
}

}  // namespace

std::expected<std::string, std::string> resolve_routed_model(
    std::string_view requested, const std::string& decision_model,
    const config::schema::ConfigDefaults& defaults, const ModelNames& names) {
  // Has to come first: the last resort below dereferences names.begin(), which is undefined on an
  // empty set.
  if (names.empty()) return std::unexpected("No configured models available for routing");
  if (names.contains(decision_model)) return decision_model;
  auto fields = [&](const std::string& fallback) {
    return utils::log::Fields{{"requested_model", std::string(requested)},
                              {"decision_model", decision_model},
                              {"fallback_model", fallback}};
  };
  if (defaults.default_model && names.contains(*defaults.default_model)) {
    kRouteLog.warn("Decision model not configured; falling back to default model",
                   fields(*defaults.default_model));
    return *defaults.default_model;
  }
  // The set is unordered, so which model comes first is unspecified and need not follow the
  // configuration.
  const std::string& first = *names.begin();
  kRouteLog.warn("Decision model not configured; falling back to first configured model",
                 fields(first));
  return first;
}

std::string check_context_window_and_reroute(std::string model,
                                             const routing::algorithms::ContextFitCheck& fit,
                                             const config::schema::RuleAction& action,
                                             const ModelNames& names, std::string_view request_id) {
  if (fit.fits(model)) return model;
  std::string needed = std::to_string(fit.needed_tokens());
  kRouteLog.warn("Request exceeds model context window, searching for alternative",
                 {{"request_id", std::string(request_id)},
                  {"model", model},
                  {"estimated_tokens", needed},
                  {"effective_window", window_text(fit, model)}});

  // A candidate needs a declared window as well as a passing fits(), so a model with an unknown
  // window is never picked as the larger one. Without a window table nothing qualifies and the
  // model stays as it was.
  auto qualifies = [&](const std::string& candidate) {
    return candidate != model && names.contains(candidate) && fit.context_windows &&
           fit.context_windows->contains(candidate) && fit.fits(candidate);
  };
  auto chosen = [&](const std::string& candidate, bool warn, const char* message) {
    utils::log::Fields f{{"request_id", std::string(request_id)},
                         {"original_model", model},
                         {"rerouted_model", candidate},
                         {"estimated_tokens", needed},
                         {"effective_window", window_text(fit, candidate)}};
    if (warn) {
      kRouteLog.warn(message, std::move(f));
    } else {
      kRouteLog.info(message, std::move(f));
    }
    return candidate;
  };

  // The decision's own models are tried before any other, and the first that qualifies wins, not
  // the one with the largest window. Say A is too small, the references are [A, B], B declares no
  // window and the fallbacks are [C]: A and B are passed over, and C is returned if its declared
  // window fits.
  for (const auto& ref : action.model_refs) {
    if (qualifies(ref.model)) {
      return chosen(ref.model, false, "Re-routed to model with larger context window");
    }
  }
  for (const auto& fallback : action.fallback_models) {
    if (qualifies(fallback)) {
      return chosen(fallback, false, "Re-routed to fallback model with larger context window");
    }
  }
  if (fit.context_windows) {
    // These candidates may lie outside the decision's models, hence the warning level instead of
    // info.
    for (const auto& [candidate, _] : *fit.context_windows) {
      if (qualifies(candidate)) {
        return chosen(candidate, true,
                      "Re-routed to any available model with sufficient context window");
      }
    }
  }
  kRouteLog.error(
      "No configured model has sufficient context window for this request",
      {{"request_id", std::string(request_id)}, {"model", model}, {"estimated_tokens", needed}});
  // Not a refusal: the request goes on with the model that is too small, and the later fit step
  // applies that model's overflow strategy.
  return model;
}

}  // namespace plovrek::server::routes::chat_completions
