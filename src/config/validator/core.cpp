// The checks that run before the passes: models, rules, and that some signal is declared.

#include <cmath>
#include <set>
#include <string>

#include "config/signal_kinds.hpp"
#include "config/validator/passes.hpp"
#include "utils/redact_url.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

using schema::Config;
using utils::is_blank;

std::string quoted_name(std::string_view what, const std::string& name) {
  return std::string(what) + " '" + name + "'";
}

// Establishes what the later checks build on: at least two models, each with a name that is
// neither blank nor used twice. The first failure ends the check.
Check check_model_names(const Config& config, const ValidationContext& ctx) {
  if (config.models.empty()) {
    return fail(ctx, "At least one model must be declared", {"models:", "providers:"});
  }
  // The empty list has its own message above, so this branch sees exactly one model; two is the
  // smallest list accepted.
  if (config.models.size() == 1) {
    return fail(ctx, "At least two models must be declared", {"models:", "providers:"});
  }
  std::set<std::string> seen;
  for (const auto& model : config.models) {
    if (is_blank(model.name)) return fail(ctx, "Model name cannot be empty", {"name:"});
    // `insert` reports false in `second` when the name is already in the set. Names are compared
    // exactly, so "a" and "A" count as two different names.
    if (!seen.insert(model.name).second) {
      return fail(ctx, "Duplicate model name: '" + model.name + "'", {"name:", model.name});
    }
  }
  return {};
}

// Zero passes, and so does -0.0, because it does not compare below 0. NaN and both infinities are
// stopped by `isfinite`; NaN would slip through the comparison alone, since `NaN < 0` is false.
bool finite_non_negative(double price) { return std::isfinite(price) && !(price < 0); }

// Expects a model whose name already passed check_model_names, because the name goes into each
// message and serves as a needle. Endpoints are judged first, then metadata, then pricing, and the
// first failure is returned.
Check check_model(const schema::ModelDefinition& model, const ValidationContext& ctx) {
  const std::string& name = model.name;
  const std::string subject = quoted_name("Model", name);
  if (model.endpoints.empty()) {
    return fail(ctx, subject + " must expose at least one endpoint", {"endpoints:", name});
  }
  for (const auto& endpoint : model.endpoints) {
    if (is_blank(endpoint.url)) {
      return fail(ctx, subject + " has endpoint with empty URL", {"endpoints:", name, "url:"});
    }
    // A weight is optional: an endpoint without one passes, and only a weight written as 0 fails.
    if (endpoint.weight && *endpoint.weight == 0) {
      // The message names the endpoint by the result of redact_url_userinfo, not by the raw URL,
      // because the userinfo part of a URL can carry credentials and the error text travels beyond
      // this check.
      return fail(ctx,
                  subject + " endpoint '" + utils::redact_url_userinfo(endpoint.url) +
                      "' weight must be greater than 0",
                  {"endpoints:", name, "weight:"});
    }
  }
  // The metadata block and each field in it are optional. Every test below asks for presence
  // first, so an absent field passes and is not dereferenced.
  if (const auto& metadata = model.metadata) {
    if (metadata->parameter_count && *metadata->parameter_count == 0) {
      return fail(ctx, subject + " metadata parameter_count must be greater than 0",
                  {"metadata:", name, "parameter_count:"});
    }
    if (metadata->context_window && *metadata->context_window == 0) {
      return fail(ctx, subject + " metadata context_window must be greater than 0",
                  {"metadata:", name, "context_window:"});
    }
    if (metadata->pricing_per_token && is_blank(*metadata->pricing_per_token)) {
      return fail(ctx, subject + " metadata pricing_per_token cannot be empty",
                  {"metadata:", name, "pricing_per_token:"});
    }
    if (metadata->latency_seconds && *metadata->latency_seconds < 0) {
      return fail(ctx, subject + " metadata latency_seconds must be non-negative",
                  {"metadata:", name, "latency_seconds:"});
    }
  }
  if (const auto& pricing = model.pricing) {
    // Each price stands beside its key, so the loop below takes the message and the needle from
    // the same row as the value it tests. Row order decides which of several bad prices is
    // reported.
    const std::pair<const char*, double> prices[] = {
        {"prompt_per_1m", pricing->prompt_per_1m},
        {"cached_prompt_per_1m", pricing->cached_prompt_per_1m},
        {"completion_per_1m", pricing->completion_per_1m},
        {"cached_completion_per_1m", pricing->cached_completion_per_1m},
    };
    for (const auto& [key, price] : prices) {
      if (!finite_non_negative(price)) {
        const std::string needle = std::string(key) + ":";
        return fail(ctx, subject + " pricing " + key + " must be a finite non-negative value",
                    {"pricing:", name, needle});
      }
    }
  }
  return {};
}

// Tests each rule on its own, in order. The name comes first because the messages after it quote
// the name and use it as a needle.
Check check_rules(const Config& config, const ValidationContext& ctx) {
  if (config.rules.empty()) {
    return fail(ctx, "At least one routing rule must be defined", {"rules:", "decisions:"});
  }
  for (const auto& rule : config.rules) {
    const std::string& name = rule.name;
    if (is_blank(name)) return fail(ctx, "Routing rule must have a name", {"name:"});
    const std::string subject = quoted_name("Routing rule", name);
    if (rule.priority == 0) {
      return fail(ctx, subject + " must have a positive priority", {"priority", name});
    }
    if (rule.conditions.empty()) {
      return fail(ctx, subject + " must declare at least one condition", {"conditions", name});
    }
    // Only blankness is tested here; whether the name belongs to a declared model is not looked
    // at.
    if (is_blank(rule.action.primary_model)) {
      return fail(ctx, subject + " must declare a primary_model", {"primary_model", name});
    }
  }
  return {};
}

// "keyword, embedding, ..., user_feedback", in table order.
std::string signal_kind_list() {
  std::string out;
  // Built from the same table that check_signals_declared walks, so a kind added there also
  // appears in the message. The separator is written only once `out` holds something, which keeps
  // it off the front.
  for_each_signal_kind([&out](const auto& kind) {
    if (!out.empty()) out += ", ";
    out += kind.key;
  });
  return out;
}

// One non-empty list of any kind is enough. What the signals contain is not examined here.
Check check_signals_declared(const Config& config, const ValidationContext& ctx) {
  bool any = false;
  // `kind.list` is a pointer to member, so `.*` picks that kind's list out of `config.signals`.
  // The walk has no early exit, but once `any` is true the remaining lists are no longer read.
  for_each_signal_kind(
      [&](const auto& kind) { any = any || !(config.signals.*kind.list).empty(); });
  if (!any) {
    return fail(ctx, "At least one signal type (" + signal_kind_list() + ") must be defined",
                {"signals:"});
  }
  return {};
}

}  // namespace

// The order matters: check_model and its needles rely on names that check_model_names has
// accepted. The first failed check is returned and the rest do not run.
Check run_core_checks(const Config& config, const ValidationContext& ctx) {
  if (auto checked = check_model_names(config, ctx); !checked) return checked;
  for (const auto& model : config.models) {
    if (auto checked = check_model(model, ctx); !checked) return checked;
  }
  if (auto checked = check_rules(config, ctx); !checked) return checked;
  return check_signals_declared(config, ctx);
}

}  // namespace plovrek::config::validator
