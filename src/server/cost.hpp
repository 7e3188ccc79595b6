#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/schema/model.hpp"
#include "server/answer_usage.hpp"
#include "server/http/request.hpp"
#include "signals/models.hpp"
#include "usage/token_usage.hpp"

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

// A header value may hold tab and bytes from 32 up, except 127.
bool is_valid_header_value(std::string_view value);
bool is_valid_header_name(std::string_view name);

// Replaces every earlier value of the header (names are lower case).
void set_header(http::Headers& headers, std::string name, std::string value);

// The four x-plovrek cost headers; an invalid value is skipped with a warning.
void inject_cost_headers(http::Headers& headers, std::string_view model, const RequestCost& cost,
                         std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

// Plugin response headers, set after the cost headers so they override them.
void apply_response_header_mutations(
    http::Headers& headers, const std::unordered_map<std::string, std::string>& plugin_headers);

// Counts one request of the chat route.
void record_request_metrics(unsigned status, std::string_view user_id);

// Keys of the matched signals in key order, and "name: error" per failed evaluator.
std::vector<std::string> triggered_signals(const signals::SignalEvaluationCollection& results);
std::vector<std::string> signal_error_texts(const signals::SignalEvaluationCollection& results);

}  // namespace plovrek::server::cost
