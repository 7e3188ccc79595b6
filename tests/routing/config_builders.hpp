#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/schema/action.hpp"

namespace plovrek::testing {

// Plain references to these models, with no reasoning settings of their own.
inline std::vector<config::schema::ModelRefConfig> refs(std::vector<std::string> models) {
  std::vector<config::schema::ModelRefConfig> out;
  for (auto& m : models) {
    out.push_back(config::schema::ModelRefConfig{std::move(m), std::nullopt, std::nullopt});
  }
  return out;
}

// An action of this strategy over `models`: the first is the primary, the rest the fallbacks.
inline config::schema::RuleAction action(config::schema::RoutingStrategy strategy,
                                         std::vector<std::string> models) {
  config::schema::RuleAction a;
  a.strategy = strategy;
  a.primary_model = models.front();
  a.fallback_models.assign(models.begin() + 1, models.end());
  return a;
}

}  // namespace plovrek::testing
