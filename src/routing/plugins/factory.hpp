#pragma once

#include <vector>

#include "config/schema/plugin.hpp"
#include "routing/plugins/executor.hpp"

namespace plovrek::routing::plugins {

// One fresh plugin per enabled entry, in order, with each type's defaults for absent or
// unconvertible settings. Never fails.
PluginExecutor create_plugin_executor(const std::vector<config::schema::PluginConfig>& configs);

// Builds a request's executor; the server holds one so tests can substitute scripted plugins.
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  virtual PluginExecutor create(const std::vector<config::schema::PluginConfig>& configs) const {
    return create_plugin_executor(configs);
  }
};

}  // namespace plovrek::routing::plugins
