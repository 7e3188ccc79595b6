#pragma once

#include <vector>

#include "config/schema/plugin.hpp"
#include "routing/plugins/executor.hpp"
#include "routing/plugins/services.hpp"

namespace plovrek::routing::plugins {

// One plugin per enabled entry, in order, with each type's defaults for absent or
// unconvertible settings, all sharing `services`. Never fails.
PluginExecutor create_plugin_executor(const std::vector<config::schema::PluginConfig>& configs,
                                      const PluginServices& services);

// Builds the executor of one plugin list. Start-up builds every rule's executor through one, so
// tests can substitute scripted plugins.
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  virtual PluginExecutor create(const std::vector<config::schema::PluginConfig>& configs) const = 0;
};

// The factory of the configured plugin types.
class StandardPluginFactory final : public PluginFactory {
 public:
  explicit StandardPluginFactory(PluginServices services) : services_(std::move(services)) {}
  PluginExecutor create(const std::vector<config::schema::PluginConfig>& configs) const override {
    return create_plugin_executor(configs, services_);
  }

 private:
  PluginServices services_;
};

}  // namespace plovrek::routing::plugins
