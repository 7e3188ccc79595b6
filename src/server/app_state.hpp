#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cache/tpot_cache.hpp"
#include "config/schema/defaults.hpp"
#include "config/schema/model.hpp"
#include "models/caller/model_caller.hpp"
#include "routing/decision_engine.hpp"
#include "signals/evaluator.hpp"
#include "usage/persistence.hpp"
#include "usage/store.hpp"
#include "utils/async/semaphore.hpp"

namespace plovrek::routing::strategies {
class StrategyRouter;
}
namespace plovrek::routing::plugins {
class PluginExecutorTable;
}

namespace plovrek::server {

using ModelNameSet = std::unordered_set<std::string>;
using ReasoningFamilyTable = std::unordered_map<std::string, config::schema::ReasoningFamilyConfig>;
using ModelPricingTable = std::unordered_map<std::string, config::schema::ModelPricing>;
using ContextWindowTable = std::unordered_map<std::string, std::uint64_t>;

// The long-lived parts of the server that every request gets a copy of. Built once at start-up
// and never modified: every member is read-only or synchronises itself, and a copy costs a few
// reference-count increments plus the two plain values. Members are declared (so copied and
// released) in this order.
struct AppState {
  std::shared_ptr<const routing::DecisionEngine> decision_engine;
  std::shared_ptr<const signals::EvaluatorRegistry> evaluator_registry;
  std::shared_ptr<const routing::strategies::StrategyRouter> strategy_router;
  // The outermost caller of the chain.
  std::shared_ptr<models::ModelCaller> model_caller;
  config::schema::ConfigDefaults defaults;
  std::shared_ptr<const ModelNameSet> model_names;
  std::shared_ptr<cache::TpotCache> tpot_cache;
  std::shared_ptr<const ReasoningFamilyTable> reasoning_families;
  std::shared_ptr<const ModelPricingTable> model_pricing;
  std::optional<config::schema::ModelPricing> baseline_pricing;
  std::shared_ptr<const ContextWindowTable> context_windows;
  std::shared_ptr<utils::async::Semaphore> inference_semaphore;
  std::shared_ptr<usage::UsageStore> usage_store;
  // Present exactly when usage persistence is enabled.
  std::optional<usage::UsagePersistence> usage_persistence;
  // Every decision's plugins, built with the state; unset means no plugins. Tests build one with
  // a factory of scripted plugins.
  std::shared_ptr<const routing::plugins::PluginExecutorTable> plugin_executors;
};

}  // namespace plovrek::server
