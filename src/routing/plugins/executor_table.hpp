#pragma once

#include <vector>

#include "routing/decision_engine.hpp"
#include "routing/plugins/executor.hpp"
#include "routing/plugins/factory.hpp"

namespace plovrek::routing::plugins {

// The plugins of every decision an engine can make, built once at start-up: one executor per
// rule, in the engine's order, and the default decision's.
class PluginExecutorTable {
 public:
  // No plugins for any decision.
  PluginExecutorTable() = default;
  PluginExecutorTable(const DecisionEngine& engine, const PluginFactory& factory);

  // The executor of a decision made by the engine the table was built from; an empty one for a
  // rule the table does not know.
  const PluginExecutor& for_decision(const DecisionResult& decision) const;

 private:
  std::vector<PluginExecutor> rules_;
  PluginExecutor default_;
};

}  // namespace plovrek::routing::plugins
