#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "chat/answer_scan.hpp"
#include "usage/token_usage.hpp"

// The token counts an upstream answer reports in its "usage" member.
namespace plovrek::server::cost {

using usage::TokenUsage;

// Token counts of an upstream answer or chunk; the estimate stands in for a missing prompt count.
TokenUsage extract_token_usage(const nlohmann::json& answer, std::uint32_t prompt_estimate);
// The same of an answer read by its scan.
TokenUsage extract_token_usage(const chat::AnswerScan& answer, std::uint32_t prompt_estimate);

}  // namespace plovrek::server::cost
