#include "routing/plugins/system_prompt.hpp"

#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {
const utils::log::Logger kLog{"plovrek::routing::plugins::system_prompt"};
}

HookResult SystemPromptPlugin::on_request(PluginContext& context) const {
  if (!enabled_) co_return std::expected<void, PluginError>{};
  if (!apply_system_prompt(context.request_body, system_prompt_, mode_)) {
    kLog.warn("System prompt plugin: request body missing 'messages' array, skipping");
    co_return std::expected<void, PluginError>{};
  }
  context.metadata["system_prompt_applied"] = true;
  context.metadata["system_prompt_mode"] = mode_ == SystemPromptMode::Insert ? "insert" : "replace";
  co_return std::expected<void, PluginError>{};
}

}  // namespace plovrek::routing::plugins
