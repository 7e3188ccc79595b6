#include "routing/plugins/hallucination.hpp"

#include <fmt/format.h>

#include <cmath>

#include "routing/plugins/filter_common.hpp"
#include "utils/log.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::routing::plugins {

namespace {

const utils::log::Logger kHallucinationLog{"plovrek::routing::plugins::hallucination"};

const std::string* answer_text(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return nullptr;
  auto choices = body->find("choices");
  if (choices == body->end() || !choices->is_array() || choices->empty()) return nullptr;
  const auto& first = choices->front();
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

}  // namespace

HookResult HallucinationDetectionPlugin::on_response(PluginContext& context) const {
  if (!enabled_) co_return std::expected<void, PluginError>{};
  const std::string* text = answer_text(context.response_body);
  if (text == nullptr) {
    kHallucinationLog.warn(
        "Hallucination plugin: Could not extract response text, skipping detection");
    co_return std::expected<void, PluginError>{};
  }
  HallucinationResult result = detect_hallucination(*text, threshold_, heuristic_sensitivity_);
  std::string type(type_name(result.hallucination_type));
  switch (action_) {
    case HallucinationAction::Header:
      context.response_headers["x-plovrek-hallucination-detected"] =
          result.detected ? "true" : "false";
      context.response_headers["x-plovrek-hallucination-score"] =
          fmt::format("{:.2f}", result.score);
      context.response_headers["x-plovrek-hallucination-type"] = type;
      break;
    case HallucinationAction::Body:
      if (context.response_body->is_object()) {
        (*context.response_body)["_plovrek_warnings"] = {
            {"hallucination", hallucination_report(result)}};
      }
      break;
    case HallucinationAction::Block:
      if (result.detected)
        context.response_body = hallucination_refusal(result.score, utils::unix_seconds_now());
      break;
    case HallucinationAction::Log:
      if (result.detected) {
        kHallucinationLog.warn(
            fmt::format("Hallucination detected: score={:.2f}, type={}, patterns={}", result.score,
                        type, quoted_list(result.flagged_patterns)));
      }
      break;
  }
  context.metadata["hallucination_detected"] = result.detected;
  context.metadata["hallucination_score"] =
      std::isfinite(result.score) ? nlohmann::json(result.score) : nlohmann::json(nullptr);
  context.metadata["hallucination_type"] = type;
  context.metadata["hallucination_action"] = std::string(action_name(action_));
  co_return std::expected<void, PluginError>{};
}

}  // namespace plovrek::routing::plugins
