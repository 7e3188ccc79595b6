/*
 * Builds one plugin executor per rule up front, so that finding a decision's plugins is only an
 * index lookup.
 */
#include "routing/plugins/executor_table.hpp"

namespace plovrek::routing::plugins {

PluginExecutorTable::PluginExecutorTable(const DecisionEngine& engine, const PluginFactory& factory)
    : default_(factory.create({})) {
  rules_.reserve(engine.rules().size());
  for (const auto& rule : engine.rules()) rules_.push_back(factory.create(rule.plugins));
}

const PluginExecutor& PluginExecutorTable::for_decision(const DecisionResult& decision) const {
  static const PluginExecutor kNone;
  // The fallback is a static object because the method returns a reference, which must stay valid
  // after the call.
  if (!decision.rule_index) return decision.is_default ? default_ : kNone;
  return *decision.rule_index < rules_.size() ? rules_[*decision.rule_index] : kNone;
}

}  // namespace plovrek::routing::plugins
