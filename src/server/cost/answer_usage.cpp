/*
 * Reads prompt, completion and cached token counts from an upstream answer into a TokenUsage, from
 * parsed JSON or from a scan. Both overloads start from the caller's prompt estimate with zeros
 * elsewhere and return that when the usage is absent or not an object; otherwise each missing
 * count falls back on its own.
 */
#include "server/cost/answer_usage.hpp"

#include <optional>
#include <string_view>

namespace plovrek::server::cost {

namespace {

// A JSON number written as a non-negative integer, narrowed to its low 32 bits.
std::optional<std::uint32_t> count_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  // The cast wraps instead of clamping: 4294967297 becomes 1.
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::optional<std::uint32_t> cached_member(const nlohmann::json& usage, std::string_view details) {
  auto it = usage.find(details);
  if (it == usage.end()) return std::nullopt;
  // The details member may be null or another non-object; count_member() then reports the count as
  // missing.
  return count_member(*it, "cached_tokens");
}

}  // namespace

TokenUsage extract_token_usage(const nlohmann::json& answer, std::uint32_t prompt_estimate) {
  TokenUsage u{prompt_estimate, 0, 0, 0};
  if (!answer.is_object()) return u;
  auto it = answer.find("usage");
  if (it == answer.end() || !it->is_object()) return u;
  const auto& usage = *it;
  // The estimate replaces a missing or malformed count, not a reported 0.
  u.prompt_tokens = count_member(usage, "prompt_tokens").value_or(prompt_estimate);
  u.cached_prompt_tokens = cached_member(usage, "prompt_tokens_details").value_or(0);
  u.completion_tokens = count_member(usage, "completion_tokens").value_or(0);
  u.cached_completion_tokens = cached_member(usage, "completion_tokens_details").value_or(0);
  return u;
}

TokenUsage extract_token_usage(const chat::AnswerScan& answer, std::uint32_t prompt_estimate) {
  TokenUsage u{prompt_estimate, 0, 0, 0};
  if (!answer.usage || !answer.usage->is(utils::json::ValueKind::Object)) return u;
  const chat::UsageScan& usage = answer.usage_counts;
  // Narrowed to the low 32 bits, as count_member() does.
  const auto low = [](std::uint64_t count) { return static_cast<std::uint32_t>(count); };
  // Tests for presence, not value, so here too a reported 0 wins over the estimate.
  u.prompt_tokens = usage.prompt_tokens ? low(*usage.prompt_tokens) : prompt_estimate;
  u.cached_prompt_tokens = low(usage.cached_prompt_tokens.value_or(0));
  u.completion_tokens = low(usage.completion_tokens.value_or(0));
  u.cached_completion_tokens = low(usage.cached_completion_tokens.value_or(0));
  return u;
}

}  // namespace plovrek::server::cost
