#include "chat/key_order_write.hpp"
#include "metrics/collectors.hpp"
#include "models/reasoning/reasoning.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming_support.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// The routed model's reference in the decision and its reasoning family, when the reference sets
// reasoning and the model has a family: only then does the body gain reasoning members.
struct Reasoning {
  const config::schema::ModelRefConfig* ref;
  config::schema::ReasoningFamilyConfig family;
};

std::optional<Reasoning> reasoning_of(const Exchange& x) {
  auto ref = std::ranges::find_if(x.decision.action.model_refs,
                                  [&](const auto& r) { return r.model == x.model; });
  if (ref == x.decision.action.model_refs.end() || !ref->use_reasoning) return std::nullopt;
  if (!x.state.reasoning_families) return std::nullopt;
  auto f = x.state.reasoning_families->find(x.model);
  if (f == x.state.reasoning_families->end()) return std::nullopt;
  return Reasoning{&*ref, f->second};
}

// The reasoning members of the routed model's family, with their metrics.
void apply_reasoning(Exchange& x, const Reasoning& reasoning, nlohmann::json& body) {
  const config::schema::ModelRefConfig& ref = *reasoning.ref;
  body = models::reasoning::apply_reasoning_mutation(body, ref, reasoning.family);
  std::string effort = ref.reasoning_effort.value_or("default");
  plovrek::metrics::collectors::increment_reasoning_decisions(
      x.decision_name, x.model, *ref.use_reasoning ? "true" : "false", effort, x.user_id);
  if (*ref.use_reasoning) {
    plovrek::metrics::collectors::increment_reasoning_effort_usage(reasoning.family.type, effort,
                                                                   x.user_id);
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

  // Built once; the callers write it at the HTTP boundary. Without reasoning members to add, the
  // routed request is written straight to text, with no value built.
  const auto reasoning = reasoning_of(x);
  if (!reasoning) {
    std::string text;
    std::vector<utils::json::MemberSpan> members;
    if (chat::write_in_key_order(x.routed, text, &members)) {
      x.upstream = models::UpstreamBody::from_written_object(std::move(text), std::move(members));
      return std::nullopt;
    }
  }
  auto value = x.routed.to_value();
  if (!value) {
    kRouteLog.error("Failed to serialize request",
                    {{"request_id", x.request_id}, {"error", value.error()}});
    return refuse(x, 500, "serialization_error",
                  error_response(500, chat::ErrorResponse::internal_error(
                                          "Failed to serialize request: " + value.error())));
  }
  if (reasoning) apply_reasoning(x, *reasoning, *value);
  x.upstream = models::UpstreamBody::from_value(std::move(*value));
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
