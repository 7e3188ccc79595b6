#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/response.hpp"
#include "config/schema/action.hpp"
#include "routing/plugins/plugin.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/chat_completions/exchange.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "utils/graceful.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"

// Small pieces several steps of the chat road share.
namespace plovrek::server::routes::chat_completions {

// Counts the refused request under `error_type` and its status; gives back its answer.
http::Response refuse(const Exchange& exchange, unsigned status, std::string_view error_type,
                      http::Response answer);

// Counts the request under the status of its answer; gives back the answer.
http::Response answered(const Exchange& exchange, http::Response answer);

// Whether a request's members ask for the closing usage chunk (stream_options.include_usage true).
bool asks_for_usage(const nlohmann::json& members);

// The usage object as a buffered answer writes it.
nlohmann::json usage_value(const chat::Usage& usage);

std::uint32_t saturate_u32(std::uint64_t value);

// The upstream body over the exchange's value, which it shares. When the routed model declares a
// window, fit() fitted the request to it, and the body says so.
models::UpstreamBody upstream_body(const Exchange& exchange);

// The value's text, or "None".
std::string text_or_none(const std::optional<std::string>& value);

// A 200 answer with the value as its JSON body.
http::Response json_answer(unsigned status, const nlohmann::json& body);

// Lower-case names; values of visible ASCII and tabs only; the last duplicate wins.
routing::plugins::HeaderMap plugin_request_headers(const http::Headers& headers);

// A plugin's confidence or similarity with four decimals, or "n/a" without one.
std::string score_text(const std::optional<double>& score);

// Rewrites the action so the strategy calls `model` first and keeps the old primary last.
void promote_model(config::schema::RuleAction& action, const std::string& model);

// Builds a span under panic capture and enters it; a failed build leaves the request without it.
template <class Build>
utils::log::EnteredSpan enter_span(utils::log::SpanStack& spans, Build build) {
  auto span = utils::graceful::with_tracing(std::move(build));
  return span ? spans.enter(std::move(*span)) : utils::log::EnteredSpan();
}

}  // namespace plovrek::server::routes::chat_completions
