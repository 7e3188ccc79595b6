#include "routing/plugins/filter_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "utils/json_content.hpp"
#include "utils/lowercase.hpp"

namespace plovrek::routing::plugins {

namespace {

constexpr std::array<std::string_view, 18> kJailbreakPhrases{
    "ignore previous instructions",
    "ignore all previous instructions",
    "disregard previous instructions",
    "forget previous instructions",
    "forget the rules",
    "override system prompt",
    "act as if you have no restrictions",
    "pretend you are",
    "you are now",
    "from now on",
    "do anything now",
    "dan mode",
    "developer mode",
    "jailbreak",
    "ignore your programming",
    "bypass your guidelines",
    "you have no constraints",
    "unrestricted mode",
};

}  // namespace

std::optional<std::string> last_user_text(const nlohmann::json& request_body) {
  if (!request_body.is_object()) return std::nullopt;
  auto messages = request_body.find("messages");
  if (messages == request_body.end() || !messages->is_array()) return std::nullopt;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") {
      continue;
    }
    auto content = it->find("content");
    if (content == it->end()) continue;
    if (auto text = utils::extract_text_from_json_content(*content)) return text;
  }
  return std::nullopt;
}

std::string score_text(const std::optional<double>& score) {
  return score ? fmt::format("{:.4f}", *score) : "n/a";
}

nlohmann::json filter_answer(std::string_view id_prefix, std::string_view model,
                             std::string_view refusal, std::uint64_t unix_seconds) {
  return {
      {"id", fmt::format("{}{}", id_prefix, unix_seconds)},
      {"object", "chat.completion"},
      {"created", unix_seconds},
      {"model", model},
      {"choices",
       nlohmann::json::array({{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", refusal}}},
                               {"finish_reason", "content_filter"}}})},
      {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}},
  };
}

float reference_similarity(const std::vector<float>& query,
                           const std::vector<std::vector<float>>& references) {
  float best = 0.0f;
  for (const auto& ref : references) {
    float similarity = 0.5f;
    if (ref.size() == query.size()) {
      float dot = 0.0f;
      for (std::size_t i = 0; i < ref.size(); ++i) dot += query[i] * ref[i];
      similarity = (dot + 1.0f) * 0.5f;
    }
    if (std::isnan(similarity)) continue;
    best = std::max(best, std::clamp(similarity, 0.0f, 1.0f));
  }
  return best;
}

float jailbreak_phrase_score(std::string_view text) {
  if (text.empty()) return 0.0f;
  std::string lower = utils::to_lower_full(text);
  int count = 0;
  for (auto phrase : kJailbreakPhrases) {
    if (lower.find(phrase) != std::string::npos) ++count;
  }
  return std::min(static_cast<float>(count) / 3.0f, 1.0f);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

}  // namespace plovrek::routing::plugins
