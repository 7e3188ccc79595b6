#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/schema/model.hpp"
#include "signals/models.hpp"
#include "usage/token_usage.hpp"
#include "utils/async/mutex.hpp"

// What a request costs at the configured per-million prices.
namespace plovrek::server::cost {

using config::schema::ModelPricing;
using usage::RequestCost;
using usage::TokenUsage;
using PricingTable = std::unordered_map<std::string, ModelPricing>;

// Dollars for the tokens at per-million prices; cached tokens are priced apart.
double token_cost(const ModelPricing& pricing, const TokenUsage& usage);

// Price of the upstream calls that signals made while routing the request.
boost::asio::awaitable<double> routing_cost(
    const std::shared_ptr<utils::async::Mutex<std::vector<signals::ExternalCallUsage>>>& calls,
    const PricingTable& pricing);

RequestCost request_cost(std::string_view model, const TokenUsage& usage, double routing_cost,
                         const PricingTable& pricing);

// What the baseline model would have cost beyond the answering one; never negative.
double savings(const std::optional<ModelPricing>& baseline, const TokenUsage& usage,
               double model_cost);

// The named model's pricing, or without a name the most expensive priced model.
std::optional<ModelPricing> resolve_baseline_pricing(const std::optional<std::string>& name,
                                                     const PricingTable& pricing);

}  // namespace plovrek::server::cost
