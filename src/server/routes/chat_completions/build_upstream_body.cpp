#include "metrics/collectors.hpp"
#include "models/reasoning/reasoning.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming_support.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// The reasoning members of the routed model's family, with their metrics.
void apply_reasoning(Exchange& x, nlohmann::json& body) {
  auto ref = std::ranges::find_if(x.decision.action.model_refs,
                                  [&](const auto& r) { return r.model == x.model; });
  if (ref == x.decision.action.model_refs.end()) return;
  std::optional<config::schema::ReasoningFamilyConfig> family;
  if (x.state.reasoning_families) {
    if (auto f = x.state.reasoning_families->find(x.model);
        f != x.state.reasoning_families->end()) {
      family = f->second;
    }
  }
  body = models::reasoning::apply_reasoning_mutation(body, *ref, family);
  if (ref->use_reasoning && family) {
    std::string effort = ref->reasoning_effort.value_or("default");
    plovrek::metrics::collectors::increment_reasoning_decisions(
        x.decision_name, x.model, *ref->use_reasoning ? "true" : "false", effort, x.user_id);
    if (*ref->use_reasoning) {
      plovrek::metrics::collectors::increment_reasoning_effort_usage(family->type, effort,
                                                                     x.user_id);
    }
  }
}

}  // namespace

Finished build_upstream_body(Exchange& x) {
  // Pass the upstream stream through, or call buffered and replay the answer to a stream client.
  x.passthrough = x.stream && config::schema::stream_passthrough(x.state.defaults) &&
                  decision_supports_streaming(x.decision, *x.plugins);
  if (x.stream && !x.passthrough) {
    x.routed.stream = false;
    if (x.routed.extra.is_object()) x.routed.extra.erase("stream_options");
  }
  kRouteLog.info("Routing request to model",
                 {{"request_model", x.requested_model}, {"routed_model", x.model}});

  auto value = x.routed.to_value();
  if (!value) {
    kRouteLog.error("Failed to serialize request",
                    {{"request_id", x.request_id}, {"error", value.error()}});
    return refuse(x, 500, "serialization_error",
                  error_response(500, chat::ErrorResponse::internal_error(
                                          "Failed to serialize request: " + value.error())));
  }
  apply_reasoning(x, *value);
  // Built once; the callers write it at the HTTP boundary.
  x.upstream_value = std::make_shared<nlohmann::json>(std::move(*value));
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
