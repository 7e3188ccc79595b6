#include "routing/plugins/hallucination_detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "utils/lowercase.hpp"
#include "utils/white_space.hpp"

namespace plovrek::routing::plugins {

namespace {

constexpr std::array<std::string_view, 16> kHedging{
    "i think",
    "i believe",
    "it's possible that",
    "it might be",
    "i'm not entirely sure",
    "to the best of my knowledge",
    "as far as i know",
    "i cannot verify",
    "i don't have access to",
    "my training data",
    "as of my last update",
    "as of my knowledge cutoff",
    "i should note that",
    "please verify",
    "i may be wrong",
    "this might not be accurate",
};

constexpr std::array<std::string_view, 11> kFabrication{
    "was founded in",
    "was born on",
    "published in",
    "according to a study",
    "according to research",
    "a study published in",
    "research shows that",
    "statistics show",
    "data indicates",
    "a report by",
    "cited in",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kContradictions{{
    {"is true", "is not true"},
    {"is false", "is not false"},
    {"does exist", "does not exist"},
    {"doesn't exist", "exists"},
    {"is possible", "is impossible"},
    {"is correct", "is incorrect"},
    {"is valid", "is invalid"},
}};

std::size_t count_sentences(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?') {
      if (!utils::is_blank(text.substr(start, i - start))) ++count;
      start = i + 1;
    }
  }
  return count;
}

}  // namespace

std::optional<HallucinationAction> parse_hallucination_action(std::string_view text) {
  std::string lower = utils::to_lower_full(text);
  if (lower == "header") return HallucinationAction::Header;
  if (lower == "body") return HallucinationAction::Body;
  if (lower == "block") return HallucinationAction::Block;
  if (lower == "log") return HallucinationAction::Log;
  return std::nullopt;
}

std::string_view action_name(HallucinationAction action) {
  switch (action) {
    case HallucinationAction::Header:
      return "header";
    case HallucinationAction::Body:
      return "body";
    case HallucinationAction::Block:
      return "block";
    case HallucinationAction::Log:
      return "log";
  }
  return "header";
}

std::string_view type_name(HallucinationType type) {
  switch (type) {
    case HallucinationType::Hedging:
      return "hedging";
    case HallucinationType::Fabrication:
      return "fabrication";
    case HallucinationType::Contradiction:
      return "contradiction";
    case HallucinationType::Mixed:
      return "mixed";
    case HallucinationType::None:
      return "none";
  }
  return "none";
}

HallucinationResult detect_hallucination(std::string_view text, float threshold,
                                         float heuristic_sensitivity) {
  HallucinationResult r;
  if (text.empty()) return r;
  std::string lower = utils::to_lower_full(text);
  auto found = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  double sentences = static_cast<double>(std::max<std::size_t>(count_sentences(text), 1));

  std::size_t hedges = 0;
  for (auto p : kHedging) {
    if (found(p)) {
      ++hedges;
      r.flagged_patterns.emplace_back(p);
    }
  }
  std::size_t fabrications = 0;
  for (auto p : kFabrication) {
    if (found(p)) {
      ++fabrications;
      r.flagged_patterns.emplace_back(p);
    }
  }
  bool contradiction = false;
  for (auto [a, b] : kContradictions) {
    if (found(a) && found(b)) {
      contradiction = true;
      r.flagged_patterns.push_back(fmt::format("contradiction: {} vs {}", a, b));
    }
  }
  double h = std::min(static_cast<double>(hedges) / sentences, 1.0);
  double f = std::min(static_cast<double>(fabrications) / sentences, 1.0);
  double k = contradiction ? 1.0 : 0.0;
  r.score = std::min(
      (0.4 * f + 0.3 * h + 0.15 * k) * (static_cast<double>(heuristic_sensitivity) + 0.5), 1.0);
  r.detected = r.score >= static_cast<double>(threshold) - 0.000001;
  if (contradiction) {
    r.hallucination_type = HallucinationType::Contradiction;
  } else if (f > h && f > 0) {
    r.hallucination_type = HallucinationType::Fabrication;
  } else if (h > 0 && h > f) {
    r.hallucination_type = HallucinationType::Hedging;
  } else if (f > 0 && h > 0) {
    r.hallucination_type = HallucinationType::Mixed;
  }
  return r;
}

nlohmann::json hallucination_refusal(double score, std::uint64_t now_seconds) {
  std::int64_t t = std::max<std::int64_t>(now_seconds, 0);
  return {
      {"id", fmt::format("chatcmpl-hallucination-blocked-{}", t)},
      {"object", "chat.completion"},
      {"created", t},
      {"model", "hallucination-filter"},
      {"choices",
       nlohmann::json::array(
           {{{"index", 0},
             {"message",
              {{"role", "assistant"},
               {"content",
                fmt::format("The response was flagged for potential hallucination and has been "
                            "blocked. The hallucination detection confidence was {:.2f}. Please "
                            "rephrase your query or provide additional context.",
                            score)}}},
             {"finish_reason", "content_filter"}}})},
      {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}},
  };
}

nlohmann::json hallucination_report(const HallucinationResult& result) {
  nlohmann::json score = std::isfinite(result.score) ? nlohmann::json(result.score) : nullptr;
  return {{"detected", result.detected},
          {"score", score},
          {"type", type_name(result.hallucination_type)},
          {"flagged_patterns", result.flagged_patterns}};
}

}  // namespace plovrek::routing::plugins
