/*
 * Holds helpers that the road's steps call to count outcomes, build JSON answers and prepare
 * values for upstreams and plugins. refuse() and answered() record metrics and hand the response
 * back, so a step can return their result directly. The rest are conversions that keep no state;
 * only promote_model changes its argument in place.
 */
#include "server/routes/chat_completions/step_support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {

// The status counted is the argument, not answer.status, so callers must pass the same number to
// both.
http::Response refuse(const Exchange& exchange, unsigned status, std::string_view error_type,
                      http::Response answer) {
  track_error(exchange.state, exchange.user_id, error_type);
  record_request_metrics(status, exchange.user_id);
  return answer;
}

http::Response answered(const Exchange& exchange, http::Response answer) {
  record_request_metrics(answer.status, exchange.user_id);
  return answer;
}

bool asks_for_usage(const nlohmann::json& members) {
  if (!members.is_object()) return false;
  auto options = members.find("stream_options");
  if (options == members.end() || !options->is_object()) return false;
  auto flag = options->find("include_usage");
  // The type is tested before get<bool>(), which throws on anything but a boolean; a string "true"
  // therefore counts as not asked.
  return flag != options->end() && flag->is_boolean() && flag->get<bool>();
}

nlohmann::json usage_value(const chat::Usage& usage) {
  return nlohmann::json{{"prompt_tokens", usage.prompt_tokens},
                        {"completion_tokens", usage.completion_tokens},
                        {"total_tokens", usage.total_tokens}};
}

models::UpstreamBody upstream_body(const Exchange& x) {
  auto body = models::UpstreamBody::from_shared(x.upstream_value);
  const bool fitted = x.state.context_windows && x.state.context_windows->contains(x.model);
  // The body is marked as fitted only for a model in the window table, as no other model has a
  // declared window to fit.
  return fitted ? std::move(body).fitted_to(x.model) : body;
}

std::uint32_t saturate_u32(std::uint64_t value) {
  // Clamps instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0.
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

std::string text_or_none(const std::optional<std::string>& value) {
  return value ? *value : "None";
}

http::Response json_answer(unsigned status, const nlohmann::json& body) {
  return http::Response::json(status, utils::json::to_text(body));
}

routing::plugins::HeaderMap plugin_request_headers(const http::Headers& headers) {
  routing::plugins::HeaderMap map;
  for (const auto& h : headers) {
    bool visible = std::ranges::all_of(h.value, [](char ch) {
      // Where char is signed, bytes from 128 up are negative; the cast makes the range test below
      // the same on every platform.
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 32 && c <= 126);
    });
    // A header with any other byte is dropped whole, so an earlier duplicate with a visible value
    // stays in the map.
    if (visible) map[http::lower_ascii(h.name)] = h.value;
  }
  return map;
}

std::string score_text(const std::optional<double>& score) {
  // Rounded, not cut: 0.91237 gives "0.9124".
  return score ? fmt::format("{:.4f}", *score) : "n/a";
}

void promote_model(config::schema::RuleAction& action, const std::string& model) {
  std::string former = action.primary_model;
  action.primary_model = model;
  // Removes every occurrence, so the new primary is not tried again as a fallback. If the model
  // was already primary, it ends up last in the list as well.
  std::erase(action.fallback_models, model);
  if (std::ranges::find(action.fallback_models, former) == action.fallback_models.end()) {
    action.fallback_models.push_back(former);
  }
}

}  // namespace plovrek::server::routes::chat_completions
