#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::routing::plugins {

// The text of the last message whose role is exactly "user" and whose content yields text;
// user messages without text are passed over. The empty text counts as found.
std::optional<std::string> last_user_text(const nlohmann::json& request_body);

// The chat-completion object a filter answers with in place of the model.
nlohmann::json filter_answer(std::string_view id_prefix, std::string_view model,
                             std::string_view refusal, std::uint64_t unix_seconds);

// Highest of (dot + 1) / 2 over the references, clamped to [0, 1]; 0.5 for a reference of
// another length.
float reference_similarity(const std::vector<float>& query,
                           const std::vector<std::vector<float>>& references);

// Share of the fixed jailbreak phrases in the lower-cased text: min(count / 3, 1).
float jailbreak_phrase_score(std::string_view text);

// A score as answers show it: "0.1235", or "n/a" without one.
std::string score_text(const std::optional<double>& score);

// "[\"A\", \"B\"]": names in brackets, each double-quoted.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace plovrek::routing::plugins
