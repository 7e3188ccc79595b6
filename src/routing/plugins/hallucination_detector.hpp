#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::routing::plugins {

enum class HallucinationAction { Header, Body, Block, Log };
enum class HallucinationType { Hedging, Fabrication, Contradiction, Mixed, None };

// Case-insensitive "header", "body", "block" or "log".
std::optional<HallucinationAction> parse_hallucination_action(std::string_view text);
std::string_view action_name(HallucinationAction action);
std::string_view type_name(HallucinationType type);

struct HallucinationResult {
  std::vector<std::string> flagged_patterns;
  double score = 0;
  bool detected = false;
  HallucinationType hallucination_type = HallucinationType::None;
};

// Scores an answer by hedging, unsupported-citation and contradiction phrases.
HallucinationResult detect_hallucination(std::string_view text, float threshold,
                                         float heuristic_sensitivity);

// The chat-completion object that replaces a blocked answer; `now_seconds` is the Unix time.
nlohmann::json hallucination_refusal(double score, std::uint64_t now_seconds);

// {"detected", "score", "type", "flagged_patterns"} of one result.
nlohmann::json hallucination_report(const HallucinationResult& result);

}  // namespace plovrek::routing::plugins
