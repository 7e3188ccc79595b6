/*
 * Settles which model serves the request and writes that choice into the exchange. It takes the
 * request as decoded, or rebuilt from the plugin context, resolves the decision's model against
 * the configured names, then lets the context-window check replace it. The result lands in both
 * x.model and x.routed.model, and the decision's action is rewritten to match. x.plugins must
 * already be set, and x.plugin_context too when there are plugins.
 */
#include <algorithm>
#include <string>

#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/routed_request.hpp"
#include "server/routes/chat_completions/routing.hpp"
#include "server/routes/chat_completions/steps.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// Rewrites the action so the strategy calls `model` first and keeps the old primary last.
void promote_model(config::schema::RuleAction& action, const std::string& model) {
  // Copied before the overwrite, since it is still needed below. With primary A and fallbacks [B,
  // C], promoting B gives primary B and fallbacks [C, A].
  std::string former = action.primary_model;
  action.primary_model = model;
  std::erase(action.fallback_models, model);
  if (std::ranges::find(action.fallback_models, former) == action.fallback_models.end()) {
    action.fallback_models.push_back(former);
  }
}

}  // namespace

Finished route(Exchange& x) {
  // Without plugins the request is routed as decoded; their hooks leave it in the context.
  x.routed = x.plugins->empty() ? std::move(x.chat)
                                : build_routed_request_from_context(
                                      x.chat, x.plugin_context->request_body, x.request_id);
  // Taken before x.routed.model is overwritten below, so it keeps the name asked for after any
  // plugin change.
  x.requested_model = x.routed.model;

  static const ModelNames kNoModels;
  const ModelNames& names = x.state.model_names ? *x.state.model_names : kNoModels;
  auto resolved = resolve_routed_model(x.requested_model, x.decision.action.primary_model,
                                       x.state.defaults, names);
  // Resolution fails only on an empty name set, which includes a state without model names.
  if (!resolved) {
    kRouteLog.error("Model routing failed",
                    {{"request_id", x.request_id}, {"error", resolved.error()}});
    return refuse(x, 400, "validation_error", invalid_request_response(400, resolved.error()));
  }
  x.model = check_context_window_and_reroute(std::move(*resolved), x.fit, x.decision.action, names,
                                             x.request_id);
  if (x.model != x.decision.action.primary_model) promote_model(x.decision.action, x.model);
  x.routed.model = x.model;
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
