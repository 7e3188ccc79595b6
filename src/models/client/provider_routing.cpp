/*
 * Prepares a model's provider-routing block: `effective_provider_routing` drops one with no field
 * set, and `provider_member` turns one into JSON for the request.
 */
#include "models/client/provider_routing.hpp"

#include <string>

#include "models/client/log.hpp"
#include "utils/log.hpp"

namespace plovrek::models::client {
std::optional<nlohmann::json> provider_member(
    std::string_view model, const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  if (!routing) return std::nullopt;
  auto block = routing->serialize();
  if (!block) {
    kLog.error("Failed to serialize provider_routing; sending the request unpinned",
               {{"model", std::string(model)}, {"error", block.error()}});
    return std::nullopt;
  }
  // An empty object is treated like no block at all, so `{}` is not returned, and neither is a
  // value that is not an object.
  if (block->is_object() && !block->empty()) return std::move(*block);
  return std::nullopt;
}

std::optional<config::schema::ProviderRoutingConfig> effective_provider_routing(
    const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  if (!routing || routing->all_unset()) return std::nullopt;
  return routing;
}

}  // namespace plovrek::models::client
