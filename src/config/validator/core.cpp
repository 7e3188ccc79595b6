// The inline checks that run before the passes: models, rules, and the keyword, embedding and
// domain signals.

#include <cmath>
#include <set>
#include <string>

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

Check check_model_names(const Config& config, const ValidationContext& ctx) {
  if (config.models.empty()) {
    return fail(ctx, "At least one model must be declared", {"models:", "providers:"});
  }
  if (config.models.size() == 1) {
    return fail(ctx, "At least two models must be declared", {"models:", "providers:"});
  }
  std::set<std::string> seen;
  for (const auto& model : config.models) {
    if (is_blank(model.name)) return fail(ctx, "Model name cannot be empty", {"name:"});
    if (!seen.insert(model.name).second) {
      return fail(ctx, "Duplicate model name: '" + model.name + "'", {"name:", model.name});
    }
  }
  return {};
}

bool finite_non_negative(double price) { return std::isfinite(price) && !(price < 0); }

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
    if (endpoint.weight && *endpoint.weight == 0) {
      return fail(ctx,
                  subject + " endpoint '" + utils::redact_url_userinfo(endpoint.url) +
                      "' weight must be greater than 0",
                  {"endpoints:", name, "weight:"});
    }
  }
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
    if (is_blank(rule.action.primary_model)) {
      return fail(ctx, subject + " must declare a primary_model", {"primary_model", name});
    }
  }
  return {};
}

bool within_unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }  // NaN fails

Check check_keyword_signals(const Config& config, const ValidationContext& ctx) {
  const auto& s = config.signals;
  if (s.keyword.empty() && s.embedding.empty() && s.domain.empty() && s.language.empty() &&
      s.latency.empty() && s.preference.empty() && s.fact_check.empty() &&
      s.user_feedback.empty()) {
    return fail(ctx,
                "At least one signal type (keyword, embedding, domain, language, latency, "
                "preference, fact_check, user_feedback) must be defined",
                {"signals:"});
  }
  for (const auto& signal : s.keyword) {
    const std::string& name = signal.name;
    if (is_blank(name))
      return fail(ctx, "Keyword signal name cannot be empty", {"keyword", "name:"});
    const std::string subject = quoted_name("Keyword signal", name);
    if (signal.keywords.empty()) {
      return fail(ctx, subject + " must include at least one keyword", {name, "keywords:"});
    }
    for (std::size_t i = 0; i < signal.keywords.size(); ++i) {
      if (is_blank(signal.keywords[i])) {
        const std::string index = std::to_string(i);
        return fail(ctx, subject + " keyword at index " + index + " cannot be empty",
                    {name, "keywords:", index});
      }
    }
  }
  return {};
}

Check check_embedding_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.embedding) {
    const std::string& name = signal.name;
    if (is_blank(name)) {
      return fail(ctx, "Embedding signal name cannot be empty", {"embedding", "name:"});
    }
    const std::string subject = quoted_name("Embedding signal", name);
    if (is_blank(signal.model)) {
      return fail(ctx, subject + " must include a model identifier", {name, "model:"});
    }
    if (!within_unit_interval(signal.threshold)) {
      return fail(ctx, subject + " threshold must be between 0.0 and 1.0", {name, "threshold:"});
    }
    if (signal.context_window && *signal.context_window == 0) {
      return fail(ctx, subject + " context_window must be greater than 0",
                  {name, "context_window:"});
    }
    if (signal.candidates) {
      if (signal.candidates->empty()) {
        return fail(ctx, subject + " must include at least one candidate", {name, "candidates:"});
      }
      for (std::size_t i = 0; i < signal.candidates->size(); ++i) {
        if (is_blank((*signal.candidates)[i])) {
          const std::string index = std::to_string(i);
          return fail(ctx, subject + " candidate at index " + index + " cannot be empty",
                      {name, "candidates:", index});
        }
      }
    }
    if (signal.aggregation_method && (!signal.candidates || signal.candidates->empty())) {
      return fail(ctx, subject + " aggregation_method requires non-empty candidates",
                  {name, "aggregation_method:"});
    }
  }
  return {};
}

Check check_domain_signals(const Config& config, const ValidationContext& ctx) {
  for (const auto& signal : config.signals.domain) {
    const std::string& name = signal.name;
    const std::string subject = quoted_name("Domain signal", name);
    const bool has_description = signal.description && !is_blank(*signal.description);
    if (!has_description && signal.examples.empty() && signal.mmlu_categories.empty()) {
      return fail(ctx, subject + " must include examples, description, or mmlu_categories",
                  {name, "examples:"});
    }
    for (const auto& example : signal.examples) {
      if (is_blank(example)) {
        return fail(ctx, subject + " cannot have empty example phrases", {name, "examples:"});
      }
    }
    for (const auto& category : signal.mmlu_categories) {
      if (is_blank(category)) {
        return fail(ctx, subject + " mmlu_categories cannot contain empty values",
                    {name, "mmlu_categories:"});
      }
    }
    if (signal.threshold && !within_unit_interval(*signal.threshold)) {
      return fail(ctx, subject + " threshold must be between 0.0 and 1.0", {name, "threshold:"});
    }
  }
  return {};
}

}  // namespace

Check run_core_checks(const Config& config, const ValidationContext& ctx) {
  if (auto checked = check_model_names(config, ctx); !checked) return checked;
  for (const auto& model : config.models) {
    if (auto checked = check_model(model, ctx); !checked) return checked;
  }
  if (auto checked = check_rules(config, ctx); !checked) return checked;
  if (auto checked = check_keyword_signals(config, ctx); !checked) return checked;
  if (auto checked = check_embedding_signals(config, ctx); !checked) return checked;
  return check_domain_signals(config, ctx);
}

}  // namespace plovrek::config::validator
