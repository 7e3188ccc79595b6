#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "config/schema/action.hpp"
#include "config/schema/model.hpp"

namespace plovrek::models::reasoning {

// The request body to send upstream with the model's reasoning switched as the model reference
// asks: a copy of `body`, changed only when the reference sets `use_reasoning`, the model has a
// reasoning family and the body is an object. Never fails.
nlohmann::json apply_reasoning_mutation(
    const nlohmann::json& body, const config::schema::ModelRefConfig& reference,
    const std::optional<config::schema::ReasoningFamilyConfig>& family);

}  // namespace plovrek::models::reasoning
