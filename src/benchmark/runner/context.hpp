#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/tpot_cache.hpp"
#include "config/schema/defaults.hpp"
#include "config/schema/model.hpp"
#include "error/chain.hpp"
#include "routing/decision_engine.hpp"
#include "server/cost/pricing.hpp"
#include "signals/evaluator.hpp"
#include "utils/async/semaphore.hpp"

namespace plovrek::benchmark::runner {

// The routing pipeline of one benchmark run: the server's evaluators for the signals that run
// locally, its decision engine and price table, and no upstream. Read-only once built.
struct BenchmarkContext {
  signals::EvaluatorRegistry registry{};
  routing::DecisionEngine decision_engine;
  config::schema::ConfigDefaults defaults{};
  // Keyed by model name; of two models with one name the later one's pricing stays.
  server::cost::PricingTable pricing{};
  // Names of the priced models in configuration order, each once.
  std::vector<std::string> priced_models{};
  std::optional<config::schema::ModelPricing> baseline_pricing{};
  // Shared with every evaluation context; nothing records into it.
  std::shared_ptr<cache::TpotCache> tpot_cache{};
  // Every configured model name in configuration order, duplicates kept.
  std::vector<std::string> model_names{};
  std::shared_ptr<utils::async::Semaphore> inference_semaphore{};

  // Reads, parses and validates the configuration (located errors keep file, line and column)
  // and builds the pipeline. Blocking.
  static std::expected<BenchmarkContext, error::ErrorChain> from_config(
      const std::string& config_path);
};

}  // namespace plovrek::benchmark::runner
