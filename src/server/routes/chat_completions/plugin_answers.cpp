#include "server/routes/chat_completions/plugin_answers.hpp"

#include <fmt/format.h>

#include "chat/estimates.hpp"
#include "metrics/collectors.hpp"
#include "server/http/header_values.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/plugin_headers.hpp"
#include "server/routes/chat_completions/replay/streaming_response.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/respond.hpp"
#include "server/routes/chat_completions/usage_member.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// A plugin's confidence or similarity with four decimals, or "n/a" without one.
std::string score_text(const std::optional<double>& score) {
  return score ? fmt::format("{:.4f}", *score) : "n/a";
}

using nlohmann::json;
using routing::plugins::Respond;

// The filter's answer: its JSON body, or its text replayed as events to a stream request.
Finished blocked_answer(Exchange& x, Respond block) {
  auto& pctx = *x.plugin_context;
  json body = std::move(block.answer);
  const bool jailbreak = block.kind == Respond::Kind::JailbreakBlock;
  const char* filter_model = jailbreak ? "security-filter" : "privacy-filter";
  http::Response response;
  if (x.stream) {
    std::optional<json> usage;
    if (x.replay_usage) {
      auto u = body.is_object() ? body.find("usage") : body.end();
      usage = u != body.end() && u->is_object() ? *u : usage_value({});
    }
    response = replay::build_streaming_response(
        x.request_id, filter_model, utils::unix_seconds_now(),
        extract_content_from_model_response(body).value_or("I cannot process this request."),
        std::nullopt, chat::FinishReason::ContentFilter, std::move(usage));
  } else {
    response = json_answer(200, body);
  }
  // On a replayed stream an invalid header value is left out; on JSON it is replaced.
  auto block_header = [&](std::string name, std::string value, const char* fallback) {
    if (http::is_valid_header_value(value)) {
      http::set_header(response.headers, std::move(name), std::move(value));
    } else if (!x.stream) {
      http::set_header(response.headers, std::move(name), fallback);
    }
  };
  if (jailbreak) {
    std::string confidence = score_text(block.score);
    kRouteLog.warn("Jailbreak attempt blocked - returning content filter response",
                   {{"request_id", x.request_id}, {"confidence", confidence}});
    http::set_header(response.headers, "x-plovrek-jailbreak-blocked", "true");
    block_header("x-plovrek-jailbreak-confidence", confidence, "n/a");
  } else {
    std::string types = fmt::format("{}", fmt::join(block.pii_types, ", "));
    kRouteLog.warn("PII detected - returning content filter response",
                   {{"request_id", x.request_id},
                    {"confidence", score_text(block.score)},
                    {"pii_types", types}});
    http::set_header(response.headers, "x-plovrek-pii-blocked", "true");
    block_header("x-plovrek-pii-types", types, "unknown");
  }
  if (x.state.usage_store) {
    x.state.usage_store->record(x.user_id, filter_model, cost::TokenUsage{}, 0.0, 0.0,
                                cost::RequestCost{"USD", 0, 0, 0}, x.decision_name);
  }
  apply_response_header_mutations(response.headers, pctx.response_headers);
  return answered(x, std::move(response));
}

// The cached answer under this request's id, with the tokens it saved.
Finished cached_answer(Exchange& x, const Respond& hit) {
  auto& pctx = *x.plugin_context;
  const json& body = hit.answer;
  auto fields = extract_response_fields_from_model_response(body);
  std::uint32_t completion =
      chat::estimate_text_tokens(fields.content ? fields.content->size() : 0);
  if (body.is_object()) {
    if (auto u = body.find("usage"); u != body.end() && u->is_object()) {
      if (auto c = u->find("completion_tokens"); c != u->end() && c->is_number_unsigned()) {
        completion = static_cast<std::uint32_t>(c->get<std::uint64_t>());
      }
    }
  }
  std::uint32_t prompt = chat::estimate_text_tokens(x.text.size());
  std::string model = x.decision.action.primary_model;
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    model = body["model"].get<std::string>();
  }
  kRouteLog.info("Semantic cache HIT - returning cached response",
                 {{"request_id", x.request_id},
                  {"model", model},
                  {"similarity", score_text(hit.score)},
                  {"completion_tokens_saved", std::to_string(completion)},
                  {"prompt_tokens", std::to_string(prompt)},
                  {"total_tokens_saved", std::to_string(std::uint64_t{prompt} + completion)}});
  // The tokens go into the token series as into the usage record: a restart re-seeds the series
  // from the records.
  plovrek::metrics::collectors::increment_tokens_total(model, x.user_id, prompt, completion, 0, 0);
  if (x.state.usage_store) {
    x.state.usage_store->record(x.user_id, model, cost::TokenUsage{prompt, 0, completion, 0}, 0.0,
                                0.0, cost::RequestCost{"USD", 0, 0, 0}, x.decision_name);
  }
  auto response = build_answer(x, model, fields, {prompt, completion, prompt + completion},
                               "Failed to serialize cached response");
  if (response.status == 200) {
    apply_response_header_mutations(response.headers, pctx.response_headers);
  }
  return response;
}

}  // namespace

Finished answer_from_plugins(Exchange& x, Respond respond) {
  if (respond.kind == Respond::Kind::CacheHit) return cached_answer(x, respond);
  return blocked_answer(x, std::move(respond));
}

}  // namespace plovrek::server::routes::chat_completions
