#include "models/client/provider_routing.hpp"

#include <string>

#include "utils/log.hpp"

namespace plovrek::models::client {
namespace {

inline const utils::log::Logger kLog{"plovrek::models::client"};

}  // namespace

void apply_provider_routing(nlohmann::json& payload, std::string_view model,
                            const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  if (!payload.is_object()) return;
  payload.erase("provider");
  if (!routing) return;
  auto block = routing->serialize();
  if (!block) {
    kLog.error("Failed to serialize provider_routing; sending the request unpinned",
               {{"model", std::string(model)}, {"error", block.error()}});
    return;
  }
  if (block->is_object() && !block->empty()) payload["provider"] = std::move(*block);
}

std::optional<config::schema::ProviderRoutingConfig> effective_provider_routing(
    const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  if (!routing || routing->all_unset()) return std::nullopt;
  return routing;
}

}  // namespace plovrek::models::client
