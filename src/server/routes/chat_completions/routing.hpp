#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/schema/action.hpp"
#include "config/schema/defaults.hpp"
#include "routing/algorithms/context_fit.hpp"

namespace plovrek::server::routes::chat_completions {

using ModelNames = std::unordered_set<std::string>;

// The configured model that serves the decision: its own model, else the default model, else any
// configured model. Fails only when no model is configured.
std::expected<std::string, std::string> resolve_routed_model(
    std::string_view requested, const std::string& decision_model,
    const config::schema::ConfigDefaults& defaults, const ModelNames& names);

// The model unchanged when the request fits it; else the first model reference, then fallback,
// then any configured model with a declared window that fits; else the model unchanged.
std::string check_context_window_and_reroute(std::string model,
                                             const routing::algorithms::ContextFitCheck& fit,
                                             const config::schema::RuleAction& action,
                                             const ModelNames& names, std::string_view request_id);

}  // namespace plovrek::server::routes::chat_completions
