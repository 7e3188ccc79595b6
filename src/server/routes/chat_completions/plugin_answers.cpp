/*
 * Turns what a plugin hook decided into the client's response, so that the model is never called.
 * A refusal goes out as JSON or as a replayed stream; a stored answer is rebuilt under the current
 * request with its token counts. Both paths write one log line, add a zero-cost usage record if
 * there is a store, and apply the plugins' response headers last. The exchange's plugin context
 * must be set, as both paths dereference it.
 */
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

using nlohmann::json;
using routing::plugins::Respond;

// The answer's log line: the request id, `before`, the plugin's fields, `after`.
void log_answer(const Exchange& x, Respond& answer, utils::log::Fields before,
                utils::log::Fields after = {}) {
  // The field order is fixed by these inserts. The answer's own fields are moved out, so this can
  // log a given answer only once.
  utils::log::Fields fields{{"request_id", x.request_id}};
  fields.insert(fields.end(), std::make_move_iterator(before.begin()),
                std::make_move_iterator(before.end()));
  fields.insert(fields.end(), std::make_move_iterator(answer.log_fields.begin()),
                std::make_move_iterator(answer.log_fields.end()));
  fields.insert(fields.end(), std::make_move_iterator(after.begin()),
                std::make_move_iterator(after.end()));
  kRouteLog.log(answer.log_level, answer.log_message, std::move(fields));
}

// A refusal: its JSON body, or its text replayed as events to a stream request.
Finished refusal(Exchange& x, Respond answer) {
  auto& pctx = *x.plugin_context;
  json body = std::move(answer.body);
  http::Response response;
  if (x.stream) {
    std::optional<json> usage;
    // Set only if the replay must end with usage: the body's own usage object if it has one,
    // otherwise the value made from default counts.
    if (x.replay_usage) {
      auto u = body.is_object() ? body.find("usage") : body.end();
      usage = u != body.end() && u->is_object() ? *u : usage_value({});
    }
    // The stream carries the refusal's text and a content-filter finish reason; the answer's
    // status is used only in the JSON branch.
    response = replay::build_streaming_response(
        x.request_id, answer.model, utils::unix_seconds_now(),
        extract_content_from_model_response(body).value_or("I cannot process this request."),
        std::nullopt, chat::FinishReason::ContentFilter, std::move(usage));
  } else {
    response = json_answer(answer.status, body);
  }
  for (auto& header : answer.headers) {
    // A value that cannot be sent as a header is replaced by its fallback on a JSON answer, and
    // dropped on a stream or when there is no fallback.
    if (http::is_valid_header_value(header.value)) {
      http::set_header(response.headers, std::move(header.name), std::move(header.value));
    } else if (!x.stream && header.fallback) {
      http::set_header(response.headers, std::move(header.name), std::move(*header.fallback));
    }
  }
  log_answer(x, answer, {});
  if (x.state.usage_store) {
    // Recorded with no tokens and no cost, so the refused request still shows up under its user
    // and decision.
    x.state.usage_store->record(x.user_id, answer.model, cost::TokenUsage{}, 0.0, 0.0,
                                cost::RequestCost{"USD", 0, 0, 0}, x.decision_name);
  }
  // Comes after the answer's own headers so that a plugin's mutation of the same name has the last
  // word.
  apply_response_header_mutations(response.headers, pctx.response_headers);
  return answered(x, std::move(response));
}

// A stored answer under this request's id, with the tokens it saved.
Finished stored_answer(Exchange& x, Respond& answer) {
  auto& pctx = *x.plugin_context;
  const json& body = answer.body;
  auto fields = extract_response_fields_from_model_response(body);
  // A first estimate from the content's length, zero characters if there is no content; a count
  // reported in the stored usage replaces it below.
  std::uint32_t completion =
      chat::estimate_text_tokens(fields.content ? fields.content->size() : 0);
  if (body.is_object()) {
    if (auto u = body.find("usage"); u != body.end() && u->is_object()) {
      if (auto c = u->find("completion_tokens"); c != u->end() && c->is_number_unsigned()) {
        completion = static_cast<std::uint32_t>(c->get<std::uint64_t>());
      }
    }
  }
  // The stored usage's prompt count is not consulted: the prompt is estimated from this request's
  // text.
  std::uint32_t prompt = chat::estimate_text_tokens(x.text.size());
  // The decision's primary model stands in unless the stored body names the model that wrote it.
  std::string model = x.decision.action.primary_model;
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    model = body["model"].get<std::string>();
  }
  log_answer(x, answer, {{"model", model}},
             {{"completion_tokens_saved", std::to_string(completion)},
              {"prompt_tokens", std::to_string(prompt)},
              {"total_tokens_saved", std::to_string(std::uint64_t{prompt} + completion)}});
  // The tokens go into the token series as into the usage record: a restart re-seeds the series
  // from the records.
  plovrek::metrics::collectors::increment_tokens_total(model, x.user_id, prompt, completion, 0, 0);
  if (x.state.usage_store) {
    // Real token counts at zero cost: the answer was served, but no model was paid for it.
    x.state.usage_store->record(x.user_id, model, cost::TokenUsage{prompt, 0, completion, 0}, 0.0,
                                0.0, cost::RequestCost{"USD", 0, 0, 0}, x.decision_name);
  }
  auto response = build_answer(x, model, fields, {prompt, completion, prompt + completion},
                               "Failed to serialize cached response");
  // A status other than 200 means the answer could not be built, and that error goes out without
  // the plugins' headers.
  if (response.status == 200) {
    apply_response_header_mutations(response.headers, pctx.response_headers);
  }
  return response;
}

}  // namespace

Finished answer_from_plugins(Exchange& x, Respond respond) {
  // Only a stored answer returns from inside the switch. A refusal leaves it and is moved into its
  // handler, which consumes the body and headers.
  switch (respond.form) {
    case Respond::Form::Stored:
      return stored_answer(x, respond);
    case Respond::Form::Refusal:
      break;
  }
  return refusal(x, std::move(respond));
}

}  // namespace plovrek::server::routes::chat_completions
