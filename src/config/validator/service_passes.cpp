// Passes over the service settings: classifier, persistence, cost trade-offs, cost baseline,
// cache capacities, context headroom and the preference classification budget.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <variant>

#include "config/validator/passes.hpp"
#include "utils/number_format.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

// Both ends are allowed, so 0.0 and 1.0 pass; NaN and the infinities are refused.
bool valid_tradeoff(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

}  // namespace

// The classifier and its category_model are both optional, and without either there is nothing to
// check. Once category_model is present, its model_id and category_mapping_path must both hold
// more than white space.
Check ensure_classifier_config(const schema::Config& config, const ValidationContext& ctx) {
  if (!config.classifier || !config.classifier->category_model) return {};
  const auto& model = *config.classifier->category_model;
  if (utils::is_blank(model.model_id)) {
    return fail(ctx, "Classifier category_model.model_id cannot be empty",
                {"classifier:", "category_model:", "model_id:"});
  }
  if (model.threshold < 0.0f || model.threshold > 1.0f) {  // NaN is not refused
    return fail(ctx,
                "Classifier category_model.threshold must be in range [0.0, 1.0], got " +
                    utils::number_format::plain(model.threshold),
                {"classifier:", "category_model:", "threshold:"});
  }
  if (utils::is_blank(model.category_mapping_path)) {
    return fail(ctx, "Classifier category_model.category_mapping_path cannot be empty",
                {"classifier:", "category_model:", "category_mapping_path:"});
  }
  return {};
}

// Looks at the mode of the database's directory only; nothing is created or opened.
Check ensure_persistence_config(const schema::Config& config, const ValidationContext& ctx) {
  // Turning persistence off skips the whole pass, so a blank path or a zero flush interval is
  // accepted while it is disabled.
  if (!config.persistence || !config.persistence->enabled) return {};
  const auto& p = *config.persistence;
  if (utils::is_blank(p.path)) {
    return fail(ctx, "persistence.path cannot be empty when persistence is enabled",
                {"persistence:", "path:"});
  }
  if (p.flush_interval_seconds == 0) {
    return fail(ctx, "persistence.flush_interval_seconds must be greater than 0",
                {"persistence:", "flush_interval_seconds:"});
  }
  // The path is trimmed first, otherwise leading blanks would become part of the directory name: "
  // data/cache.db " gives the parent "data".
  std::filesystem::path parent =
      std::filesystem::path(std::string(utils::trim_white_space(p.path))).parent_path();
  // A bare file name such as "cache.db" has an empty parent, which stat would reject as not found;
  // "." stands for the working directory instead.
  if (parent.empty()) parent = ".";
  const std::string shown = parent.string();
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is judged by its target. On failure the
  // errno text becomes part of the message, such as "No such file or directory (os error 2)" on
  // Linux.
  if (::stat(shown.c_str(), &info) != 0) {
    return fail(ctx,
                "persistence.path parent directory '" + shown +
                    "' is not accessible: " + error::IoError::from_errno(errno).text,
                {"persistence:", "path:"});
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(ctx, "persistence.path parent '" + shown + "' is not a directory",
                {"persistence:", "path:"});
  }
  // One write bit for owner, group or others is enough: mode 0755 passes and 0555 is refused.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return fail(ctx, "persistence.path parent directory '" + shown + "' is not writable",
                {"persistence:", "path:"});
  }
  return {};
}

// The default trade-off is tested before the rules, so a bad default is reported even when a rule
// is wrong too. An unset value passes in both places.
Check ensure_cost_aware_config(const schema::Config& config, const ValidationContext& ctx) {
  if (const auto& t = config.defaults.cost_quality_tradeoff; t && !valid_tradeoff(*t)) {
    return fail(ctx, "defaults.cost_quality_tradeoff must be between 0.0 and 1.0",
                {"defaults:", "cost_quality_tradeoff:"});
  }
  for (const auto& rule : config.rules) {
    if (!rule.action.algorithm) continue;
    // Used only to word the message: an algorithm other than ConfidenceConfig is reported as
    // "ratings". A further alternative in the variant would need its own wording here.
    const bool confidence =
        std::holds_alternative<schema::ConfidenceConfig>(*rule.action.algorithm);
    // std::visit needs the same return type from the lambda for every alternative, so each
    // algorithm type must have a cost_quality_tradeoff field of one common type. Adding an
    // algorithm without it stops this line from compiling.
    const std::optional<float> t =
        std::visit([](const auto& a) { return a.cost_quality_tradeoff; }, *rule.action.algorithm);
    if (t && !valid_tradeoff(*t)) {
      return fail(ctx,
                  "Rule '" + rule.name + "' " + (confidence ? "confidence" : "ratings") +
                      ".cost_quality_tradeoff must be between 0.0 and 1.0",
                  {rule.name, "cost_quality_tradeoff:"});
    }
  }
  return {};
}

Check ensure_cost_baseline_model(const schema::Config& config, const ValidationContext& ctx) {
  const auto& baseline = config.defaults.cost_baseline_model;
  if (!baseline) return {};
  for (const auto& model : config.models) {
    // Names are compared exactly, and the first model with the baseline's name decides the result;
    // a later model of the same name is not consulted.
    if (model.name != *baseline) continue;
    if (!model.pricing) {
      return fail(ctx, "cost_baseline_model '" + *baseline + "' has no pricing configured",
                  {"defaults:", "cost_baseline_model:"});
    }
    // Returning on the match is what lets the failure after the loop mean that no model has this
    // name.
    return {};
  }
  return fail(ctx, "cost_baseline_model '" + *baseline + "' does not reference a configured model",
              {"defaults:", "cost_baseline_model:"});
}

// Each of these limits is optional, and an unset one passes; only an explicit value is tested.
Check ensure_cache_capacity_config(const schema::Config& config, const ValidationContext& ctx) {
  const auto& d = config.defaults;
  if (d.model_cache_max_capacity && *d.model_cache_max_capacity == 0) {
    return fail(ctx, "defaults.model_cache_max_capacity must be greater than 0",
                {"defaults:", "model_cache_max_capacity:"});
  }
  if (d.semantic_cache_max_entries && *d.semantic_cache_max_entries == 0) {
    return fail(ctx, "defaults.semantic_cache_max_entries must be greater than 0",
                {"defaults:", "semantic_cache_max_entries:"});
  }
  // The limit itself is allowed: 1024 passes, and 1025 fails with "(got 1025)".
  constexpr std::size_t kMaxConcurrency = 1024;
  if (const auto& c = d.max_inference_concurrency) {
    if (*c == 0) {
      return fail(ctx, "defaults.max_inference_concurrency must be greater than 0",
                  {"defaults:", "max_inference_concurrency:"});
    }
    if (*c > kMaxConcurrency) {
      return fail(ctx,
                  "defaults.max_inference_concurrency must be <= " +
                      std::to_string(kMaxConcurrency) + " (got " + std::to_string(*c) + ")",
                  {"defaults:", "max_inference_concurrency:"});
    }
  }
  return {};
}

Check ensure_context_headroom_config(const schema::Config& config, const ValidationContext& ctx) {
  const double ratio = config.defaults.context_headroom_ratio;
  // NaN compares false with both bounds and would slip past them, so the isfinite test has to
  // stay. The ends 0.0 and 0.5 are accepted.
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 0.5) {
    return fail(ctx,
                "defaults.context_headroom_ratio must be between 0.0 and 0.5 (got " +
                    utils::number_format::plain(ratio) + ")",
                {"defaults:", "context_headroom_ratio:"});
  }
  return {};
}

Check ensure_preference_classification_budget(const schema::Config& config,
                                              const ValidationContext& ctx) {
  const auto& budget = config.defaults.preference_classification_budget_ms;
  // Both bounds are accepted: 100 and 300000 pass, 99 and 300001 fail. An unset budget passes.
  if (budget && (*budget < 100 || *budget > 300000)) {
    return fail(
        ctx,
        "defaults.preference_classification_budget_ms must be between 100 and 300000 (got " +
            std::to_string(*budget) + ")",
        {"defaults:", "preference_classification_budget_ms:"});
  }
  return {};
}

}  // namespace plovrek::config::validator
