/*
 * Edits the request's messages in place through apply_system_prompt and records the edit in the
 * context's metadata. A disabled plugin or a body without a messages array leaves the request
 * unchanged and lets it go on.
 */
#include "routing/plugins/system_prompt.hpp"

#include "routing/plugins/log.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {
const utils::log::Logger kSystemPromptLog{"plovrek::routing::plugins::system_prompt"};
}  // namespace

RequestHookResult SystemPromptPlugin::on_request(PluginContext& context) const {
  if (system_prompt_.empty()) {
    // Under the factory's target, with the configuration warnings.
    kFactoryLog.warn(
        "System prompt plugin configured with empty system_prompt text; this will inject an "
        "empty system message");
  }
  if (!enabled_) co_return go_on();
  if (!apply_system_prompt(context.request_body, system_prompt_, mode_)) {
    kSystemPromptLog.warn("System prompt plugin: request body missing 'messages' array, skipping");
    co_return go_on();
  }
  context.metadata["system_prompt_applied"] = true;
  // Records the configured mode, not the edit made: in replace mode with no system message to
  // overwrite, a message is inserted and this still says "replace".
  context.metadata["system_prompt_mode"] = mode_ == SystemPromptMode::Insert ? "insert" : "replace";
  co_return go_on();
}

}  // namespace plovrek::routing::plugins
