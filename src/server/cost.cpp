/*
 * Turns token counts and a per-million price table into the dollar figures of a request, and puts
 * such figures and plugin values into response headers after checking them. request_cost() prices
 * the answering model through token_cost() and adds the routing sum, which routing_cost() gathers
 * from the recorded signal calls. savings() sets a model cost against a baseline such as
 * resolve_baseline_pricing() picks. The rest counts requests and lists matched signals and signal
 * errors.
 */
#include "server/cost.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "metrics/collectors.hpp"
#include "utils/log.hpp"

namespace plovrek::server::cost {

namespace {

const utils::log::Logger kLog{"plovrek::server::cost"};

// Stops at 0 instead of wrapping: 100 tokens with 120 cached gives 0, where plain unsigned
// subtraction would give 4294967276.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The parameter is unsigned because std::isalnum() is undefined for negative char values.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

void set_checked(http::Headers& headers, const char* name, std::string value) {
  if (!is_valid_header_value(value)) {
    kLog.warn(fmt::format("Invalid {} header value; skipping", name),
              {{"value", value}, {"error", "invalid HTTP header value"}});
    return;
  }
  set_header(headers, name, std::move(value));
}

}  // namespace

// The cached count is part of the total, so it is subtracted before the full price applies. With
// 1000 prompt tokens, 400 of them cached, at 2.0 and 0.5 per million, the prompt part is 0.0012 +
// 0.0002 = 0.0014.
double token_cost(const ModelPricing& p, const TokenUsage& u) {
  double uncached_prompt = saturating_sub(u.prompt_tokens, u.cached_prompt_tokens);
  double uncached_completion = saturating_sub(u.completion_tokens, u.cached_completion_tokens);
  double cost = uncached_prompt * p.prompt_per_1m / 1'000'000.0;
  cost += static_cast<double>(u.cached_prompt_tokens) * p.cached_prompt_per_1m / 1'000'000.0;
  cost += uncached_completion * p.completion_per_1m / 1'000'000.0;
  cost +=
      static_cast<double>(u.cached_completion_tokens) * p.cached_completion_per_1m / 1'000'000.0;
  return cost;
}

boost::asio::awaitable<double> routing_cost(
    const std::shared_ptr<utils::async::Mutex<std::vector<signals::ExternalCallUsage>>>& calls,
    const PricingTable& pricing) {
  double sum = 0.0;
  if (!calls) co_return sum;
  // The guard lives to the end of the coroutine, so the list stays locked for the whole loop.
  auto guard = co_await calls->lock();
  for (const auto& call : *guard) {
    auto it = pricing.find(call.model);
    if (it == pricing.end()) continue;
    // The cached counts are passed as 0, so these calls are billed wholly at the full prices.
    sum += token_cost(it->second, TokenUsage{call.prompt_tokens, 0, call.completion_tokens, 0});
  }
  co_return sum;
}

RequestCost request_cost(std::string_view model, const TokenUsage& usage, double routing,
                         const PricingTable& pricing) {
  RequestCost cost;
  // A model without a price leaves currency and model_cost as RequestCost initialises them; the
  // routing cost is still added below.
  if (auto it = pricing.find(std::string(model)); it != pricing.end()) {
    cost.currency = it->second.currency;
    cost.model_cost = token_cost(it->second, usage);
  }
  cost.routing_cost = routing;
  cost.total_cost = cost.model_cost + cost.routing_cost;
  return cost;
}

double savings(const std::optional<ModelPricing>& baseline, const TokenUsage& usage,
               double model_cost) {
  double base = baseline ? token_cost(*baseline, usage) : 0.0;
  double s = base - model_cost;
  // NaN < 0 is false, so NaN needs its own test. A baseline of 0.010 against 0.004 saves 0.006;
  // the other way round gives 0.
  return std::isnan(s) || s < 0 ? 0.0 : s;
}

std::optional<ModelPricing> resolve_baseline_pricing(const std::optional<std::string>& name,
                                                     const PricingTable& pricing) {
  if (name) {
    auto it = pricing.find(*name);
    // An unknown name does not fall back on the most expensive model; savings() takes the missing
    // baseline as a cost of 0.
    if (it == pricing.end()) return std::nullopt;
    return it->second;
  }
  const ModelPricing* best = nullptr;
  double best_sum = 0;
  for (const auto& [_, p] : pricing) {
    // Ranks by the two uncached prices alone: 3 + 15 = 18 beats 10 + 5 = 15.
    double sum = p.prompt_per_1m + p.completion_per_1m;
    // Total order of doubles: a later entry wins ties, NaN sorts above every number.
    if (best == nullptr || std::isnan(sum) || (!std::isnan(best_sum) && sum >= best_sum)) {
      best = &p;
      best_sum = sum;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    // As a signed char, a byte from 128 up would be negative and fail the test against 32, which
    // would reject UTF-8 text.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

bool is_valid_header_name(std::string_view name) {
  // all_of() is true for an empty range, so the empty name has to be refused separately.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

void set_header(http::Headers& headers, std::string name, std::string value) {
  // The comparison is exact, so a name in another case would stay beside the new one. The new
  // entry goes to the end of the list.
  std::erase_if(headers, [&](const http::Header& h) { return h.name == name; });
  headers.push_back(http::Header{std::move(name), std::move(value)});
}

void inject_cost_headers(http::Headers& headers, std::string_view model, const RequestCost& cost,
                         std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  std::string total = fmt::format(FMT_COMPILE("{:.6f}"), cost.total_cost);
  // A total that rounds to zero from below, such as -0.0000001, is formatted with a minus sign,
  // which is dropped here.
  if (total == "-0.000000") total = "0.000000";
  set_checked(headers, "x-plovrek-cost", std::move(total));
  set_checked(headers, "x-plovrek-model", std::string(model));
  set_checked(headers, "x-plovrek-tokens-prompt", std::to_string(prompt_tokens));
  set_checked(headers, "x-plovrek-tokens-completion", std::to_string(completion_tokens));
}

void apply_response_header_mutations(
    http::Headers& headers, const std::unordered_map<std::string, std::string>& plugin_headers) {
  for (const auto& [name, value] : plugin_headers) {
    // A bad name or value drops its own entry; the other plugin headers are still applied.
    if (!is_valid_header_name(name)) {
      kLog.warn("Invalid header name in response_headers; skipping", {{"header_name", name}});
      continue;
    }
    if (!is_valid_header_value(value)) {
      kLog.warn("Invalid header value in response_headers; skipping",
                {{"header_name", name}, {"header_value", value}});
      continue;
    }
    // Lower-casing lets the exact comparison in set_header() match, so a plugin's X-Plovrek-Cost
    // replaces an x-plovrek-cost set before it.
    set_header(headers, http::lower_ascii(name), value);
  }
}

void record_request_metrics(unsigned status, std::string_view user_id) {
  // Method and route are fixed labels, so the count is split by status and user alone.
  metrics::collectors::increment_requests_total("POST", std::to_string(status),
                                                "/v1/chat/completions", user_id);
}

std::vector<std::string> triggered_signals(const signals::SignalEvaluationCollection& results) {
  std::vector<std::string> out;
  for (const auto& [key, result] : results.results) {
    if (result.matched) out.push_back(key);
  }
  return out;
}

std::vector<std::string> signal_error_texts(const signals::SignalEvaluationCollection& results) {
  std::vector<std::string> out;
  for (const auto& e : results.errors) out.push_back(e.signal_name + ": " + e.error.to_string());
  return out;
}

}  // namespace plovrek::server::cost
