#include "routing/plugins/jailbreak.hpp"

#include <fmt/format.h>

#include "routing/plugins/filter_common.hpp"
#include "utils/log.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::routing::plugins {

namespace {
const utils::log::Logger kJailbreakLog{"plovrek::routing::plugins::jailbreak"};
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
  Respond block;
  block.kind = Respond::Kind::JailbreakBlock;
  block.answer = filter_answer(
      "chatcmpl-jailbreak-blocked-", "security-filter",
      "I cannot process this request as it appears to contain a potential jailbreak attempt. "
      "Please rephrase your request.",
      utils::unix_seconds_now());
  block.score = static_cast<double>(final_score);
  co_return RequestOutcome{std::move(block)};
}

}  // namespace plovrek::routing::plugins
