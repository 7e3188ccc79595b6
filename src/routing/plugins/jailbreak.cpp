#include "routing/plugins/jailbreak.hpp"

#include <fmt/format.h>

#include "routing/plugins/filter_common.hpp"
#include "utils/log.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::routing::plugins {

namespace {
const utils::log::Logger kJailbreakLog{"plovrek::routing::plugins::jailbreak"};
constexpr std::string_view kSecurityFilterModel = "security-filter";
}  // namespace

Respond jailbreak_block(nlohmann::json refusal, std::optional<double> confidence) {
  std::string text = score_text(confidence);
  Respond block;
  block.rank = kJailbreakBlockRank;
  block.body = std::move(refusal);
  block.model = kSecurityFilterModel;
  block.headers = {{"x-plovrek-jailbreak-blocked", "true", std::nullopt},
                   {"x-plovrek-jailbreak-confidence", text, "n/a"}};
  block.score = confidence;
  block.log_message = "Jailbreak attempt blocked - returning content filter response";
  block.log_fields = {{"confidence", std::move(text)}};
  return block;
}

RequestHookResult JailbreakDetectionPlugin::on_request(PluginContext& context) const {
  if (!enabled_) co_return go_on();
  auto text = last_user_text(context.request_body);
  if (!text) {
    kJailbreakLog.debug("No user message found in request, skipping jailbreak detection");
    co_return go_on();
  }
  float phrase = jailbreak_phrase_score(*text);
  float embedding = 0.0f;
  if (scorer_) embedding = co_await scorer_->score(*text);
  float final_score = scorer_ ? phrase * 0.4f + embedding * 0.6f : phrase;
  kJailbreakLog.debug(
      fmt::format("Jailbreak detection scores - keyword: {:.4f}, embedding: {:.4f}, final: {:.4f}, "
                  "threshold: {:.4f}",
                  phrase, embedding, final_score, threshold_));
  if (final_score < threshold_) co_return go_on();
  kJailbreakLog.warn(
      fmt::format("Jailbreak attempt detected with confidence {:.4f} (threshold: {:.4f})",
                  final_score, threshold_));
  co_return RequestOutcome{jailbreak_block(
      filter_answer(
          "chatcmpl-jailbreak-blocked-", kSecurityFilterModel,
          "I cannot process this request as it appears to contain a potential jailbreak attempt. "
          "Please rephrase your request.",
          utils::unix_seconds_now()),
      static_cast<double>(final_score))};
}

}  // namespace plovrek::routing::plugins
