#pragma once

#include "routing/plugins/plugin.hpp"
#include "routing/plugins/system_prompt_edit.hpp"

namespace plovrek::routing::plugins {

// Gives the model a fixed system instruction: replaces the first system message's content or
// puts a new system message in front.
class SystemPromptPlugin : public Plugin {
 public:
  SystemPromptPlugin(std::string system_prompt, bool enabled, SystemPromptMode mode)
      : system_prompt_(std::move(system_prompt)), enabled_(enabled), mode_(mode) {}

  std::string_view name() const override { return "system-prompt"; }
  std::string_view plugin_type() const override { return "system_prompt"; }
  RequestHookResult on_request(PluginContext& context) const override;
  HookResult on_response(PluginContext&) const override {
    co_return std::expected<void, PluginError>{};
  }

  const std::string& system_prompt() const { return system_prompt_; }
  SystemPromptMode mode() const { return mode_; }

 private:
  std::string system_prompt_;
  bool enabled_;
  SystemPromptMode mode_;
};

}  // namespace plovrek::routing::plugins
