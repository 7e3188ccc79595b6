#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "config/schema/provider_routing.hpp"

namespace plovrek::models::client {

// The `provider` member a request to this model is sent with, whatever the client sent: the
// model's provider-routing block when it converts to a non-empty object, else none (the member
// is left out). A block that cannot be converted is logged and leaves the request unpinned.
std::optional<nlohmann::json> provider_member(
    std::string_view model, const std::optional<config::schema::ProviderRoutingConfig>& routing);

// The block to send for a model: present only when at least one of its fields is set.
std::optional<config::schema::ProviderRoutingConfig> effective_provider_routing(
    const std::optional<config::schema::ProviderRoutingConfig>& routing);

}  // namespace plovrek::models::client
