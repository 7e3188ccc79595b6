// Passes over the model-selection algorithms of the rules. Each walks every rule before the
// next pass starts.

#include <cmath>
#include <string>
#include <variant>

#include "config/validator/passes.hpp"
#include "utils/number_format.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

using schema::ConfidenceConfig;
using schema::RatingsConfig;

std::string number(float value) { return utils::number_format::plain(value); }

// Both ends belong to the range: 0.0 and 1.0 are accepted.
bool outside_unit_interval(float value) { return value < 0.0f || value > 1.0f; }  // NaN passes

}  // namespace

// Checks that a rule with an algorithm has a model to choose from, then the settings of the
// alternative it holds. Algorithms other than ratings and confidence get only the model check. The
// first failure ends the pass.
Check ensure_algorithm_config(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& rule : config.rules) {
    const auto& algorithm = rule.action.algorithm;
    // Rules without an algorithm are skipped entirely, so their empty `model_refs` is not reported
    // here.
    if (!algorithm) continue;
    const std::string& name = rule.name;
    if (rule.action.model_refs.empty()) {
      return fail(ctx, "Routing rule '" + name + "' with algorithm must have at least one modelRef",
                  {"modelRefs:", name});
    }
    // `get_if` yields null for any other alternative, and an unset policy is accepted without a
    // check.
    if (const auto* ratings = std::get_if<RatingsConfig>(&*algorithm); ratings && ratings->policy) {
      const std::string& policy = *ratings->policy;
      // Tested before the list of names so that a blank policy gets its own message. The names
      // below are case-sensitive: "Lowest" is invalid.
      if (utils::is_blank(policy)) {
        return fail(ctx, "Routing rule '" + name + "' ratings algorithm policy cannot be empty",
                    {"algorithm:", name, "policy:"});
      }
      if (policy != "lowest" && policy != "highest" && policy != "prefer_last" &&
          policy != "prefer_first") {
        return fail(
            ctx, "Routing rule '" + name + "' ratings algorithm policy '" + policy + "' is invalid",
            {"algorithm:", name, "policy:"});
      }
    }
    // A threshold of 1.0 passes and 1.2 is refused.
    if (const auto* confidence = std::get_if<ConfidenceConfig>(&*algorithm);
        confidence && outside_unit_interval(confidence->threshold)) {
      return fail(ctx,
                  "Routing rule '" + name +
                      "' confidence algorithm threshold must be in range [0.0, 1.0], got " +
                      number(confidence->threshold),
                  {"algorithm:", name, "threshold:"});
    }
  }
  return {};
}

// Works from the method's name to its weights: known name, weights present exactly when they are
// used, each weight in range, then their sum. Later steps rely on the earlier ones.
Check ensure_confidence_method_config(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& rule : config.rules) {
    if (!rule.action.algorithm) continue;
    const auto* confidence = std::get_if<ConfidenceConfig>(&*rule.action.algorithm);
    if (confidence == nullptr) continue;
    const std::string& name = rule.name;
    const auto& method = confidence->confidence_method;
    // An unset method is accepted and counts as not hybrid below.
    if (method && *method != "avg_logprob" && *method != "margin" && *method != "hybrid") {
      return fail(ctx,
                  "Routing rule '" + name + "' has unknown confidence_method '" + *method +
                      "'. Known methods: avg_logprob, margin, hybrid",
                  {"algorithm:", name, "confidence_method:"});
    }
    const bool hybrid = method && *method == "hybrid";
    const auto& weights = confidence->hybrid_weights;
    if (hybrid && !weights) {
      return fail(ctx,
                  "Routing rule '" + name +
                      "' uses confidence_method 'hybrid' but hybrid_weights is not specified",
                  {"algorithm:", name, "hybrid_weights:"});
    }
    // Together with the check above, this leaves weights set if and only if the method is
    // "hybrid". Weights given without any method are refused too.
    if (weights && !hybrid) {
      return fail(
          ctx,
          "Routing rule '" + name + "' has hybrid_weights but confidence_method is not 'hybrid'",
          {"algorithm:", name, "hybrid_weights:"});
    }
    // Dereferencing `weights` is valid here because hybrid without weights has already returned.
    if (hybrid) {
      // The ranges are checked separately because the sum alone would accept 1.5 and -0.5.
      if (outside_unit_interval(weights->logprob_weight)) {
        return fail(ctx,
                    "Routing rule '" + name +
                        "' hybrid_weights logprob_weight must be in range [0.0, 1.0], got " +
                        number(weights->logprob_weight),
                    {"algorithm:", name, "logprob_weight:"});
      }
      if (outside_unit_interval(weights->margin_weight)) {
        return fail(ctx,
                    "Routing rule '" + name +
                        "' hybrid_weights margin_weight must be in range [0.0, 1.0], got " +
                        number(weights->margin_weight),
                    {"algorithm:", name, "margin_weight:"});
      }
      const float sum = weights->logprob_weight + weights->margin_weight;
      // The tolerance absorbs float rounding and slightly rounded input. Weights 0.6 and 0.3 are
      // off by about 0.1 and refused; 0.6 and 0.3995 are off by about 0.0005 and pass.
      if (std::fabs(sum - 1.0f) >= 0.001f) {  // a NaN sum passes
        return fail(
            ctx,
            "Routing rule '" + name + "' hybrid_weights must sum to 1.0 (got " + number(sum) + ")",
            {"algorithm:", name, "hybrid_weights:"});
      }
    }
  }
  return {};
}

Check ensure_on_error_config(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& rule : config.rules) {
    if (!rule.action.algorithm) continue;
    // Every alternative of the variant must have an `on_error` of the same type, or this does not
    // compile. The lambda returns a copy, which the reference keeps alive for the rest of the
    // iteration.
    const auto& on_error =
        std::visit([](const auto& a) { return a.on_error; }, *rule.action.algorithm);
    // An unset value passes, and the comparison is case-sensitive.
    if (on_error && *on_error != "skip" && *on_error != "fail") {
      return fail(ctx,
                  "Routing rule '" + rule.name + "' has unknown on_error value '" + *on_error +
                      "'. Known values: skip, fail",
                  {"algorithm:", rule.name, "on_error:"});
    }
  }
  return {};
}

}  // namespace plovrek::config::validator
