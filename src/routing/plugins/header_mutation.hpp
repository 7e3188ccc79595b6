#pragma once

#include <vector>

#include "routing/plugins/header_mutation_rules.hpp"
#include "routing/plugins/plugin.hpp"

namespace plovrek::routing::plugins {

// Applies configured header changes: request-phase ones to the request headers, response-phase
// ones to the headers of the answer to the client.
class HeaderMutationPlugin : public Plugin {
 public:
  HeaderMutationPlugin(std::vector<HeaderMutation> mutations, bool enabled)
      : mutations_(std::move(mutations)), enabled_(enabled) {}

  std::string_view name() const override { return "header_mutation"; }
  std::string_view plugin_type() const override { return "header_mutation"; }
  RequestHookResult on_request(PluginContext& context) const override;
  HookResult on_response(PluginContext& context) const override;

  const std::vector<HeaderMutation>& mutations() const { return mutations_; }

 private:
  std::size_t apply_phase(HeaderMap& headers, bool request, const char* warning) const;

  std::vector<HeaderMutation> mutations_;
  bool enabled_;
};

}  // namespace plovrek::routing::plugins
