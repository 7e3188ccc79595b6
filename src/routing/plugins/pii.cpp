#include "routing/plugins/pii.hpp"

#include <fmt/format.h>

#include "metrics/collectors.hpp"
#include "routing/plugins/filter_common.hpp"
#include "routing/plugins/log.hpp"
#include "routing/plugins/pii_patterns.hpp"
#include "utils/log.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::routing::plugins {

namespace {
constexpr float kRegexScore = 0.95f;
constexpr std::string_view kPrivacyFilterModel = "privacy-filter";
}  // namespace

Respond pii_block(nlohmann::json refusal, std::optional<double> confidence,
                  const std::vector<std::string>& denied_types) {
  std::string types = fmt::format("{}", fmt::join(denied_types, ", "));
  Respond block;
  block.rank = kPiiBlockRank;
  block.body = std::move(refusal);
  block.model = kPrivacyFilterModel;
  block.headers = {{"x-plovrek-pii-blocked", "true", std::nullopt},
                   {"x-plovrek-pii-types", types, "unknown"}};
  block.score = confidence;
  block.log_message = "PII detected - returning content filter response";
  block.log_fields = {{"confidence", score_text(confidence)}, {"pii_types", std::move(types)}};
  return block;
}

RequestHookResult PiiDetectionPlugin::on_request(PluginContext& context) const {
  if (!enabled_) co_return go_on();
  auto text = last_user_text(context.request_body);
  if (!text) {
    kPiiLog.debug("No user message found in request, skipping PII detection");
    co_return go_on();
  }
  std::vector<std::string> detected = detect_pii_types(*text);
  if (detected.empty()) {
    kPiiLog.debug("No PII detected by regex patterns");
    co_return go_on();
  }
  float embedding = 0.0f;
  if (scorer_) embedding = co_await scorer_->score(*text);
  float final_score = scorer_ ? kRegexScore * 0.7f + embedding * 0.3f : kRegexScore;
  kPiiLog.debug(fmt::format(
      "PII detection scores - regex: {:.4f}, embedding: {:.4f}, final: {:.4f}, threshold: {:.4f}",
      kRegexScore, embedding, final_score, threshold_));
  if (final_score < threshold_) {
    kPiiLog.debug(fmt::format("PII confidence {:.4f} below threshold {:.4f}, allowing request",
                              final_score, threshold_));
    co_return go_on();
  }
  std::vector<std::string> denied = check_pii_policy(detected, pii_types_allowed_);
  if (denied.empty()) {
    kPiiLog.debug(fmt::format("All detected PII types {} are in allowed list, allowing request",
                              quoted_list(detected)));
    co_return go_on();
  }
  kPiiLog.warn(
      fmt::format("PII detected with confidence {:.4f} (threshold: {:.4f}), denied types: {}",
                  final_score, threshold_, quoted_list(denied)));
  std::string user = "anonymous";
  if (auto it = context.metadata.find("user_id");
      it != context.metadata.end() && it->second.is_string()) {
    user = it->second.get<std::string>();
  }
  for (const auto& type : denied) {
    metrics::collectors::increment_pii_violations(context.decision.action.primary_model, type,
                                                  user);
  }
  auto refusal = filter_answer(
      "chatcmpl-pii-violation-", kPrivacyFilterModel,
      fmt::format("I cannot process this request as it contains personally identifiable "
                  "information ({}) that is not allowed according to the configured privacy "
                  "policy. Please remove any sensitive information and try again.",
                  fmt::join(denied, ", ")),
      utils::unix_seconds_now());
  co_return RequestOutcome{pii_block(std::move(refusal), static_cast<double>(final_score), denied)};
}

}  // namespace plovrek::routing::plugins
