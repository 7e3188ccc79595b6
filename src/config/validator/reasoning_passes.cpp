// Passes over the reasoning settings: model families and the efforts of model references.

#include <string>

#include "config/validator/passes.hpp"

namespace plovrek::config::validator {

// A model without a reasoning_family passes. The type is compared exactly, so a different case or
// a trailing space counts as unknown, and the first offending model ends the pass.
Check ensure_reasoning_family_config(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& model : config.models) {
    if (!model.reasoning_family) continue;
    const std::string& type = model.reasoning_family->type;
    if (type != "reasoning_effort" && type != "chat_template_kwargs") {
      return fail(ctx,
                  "Model '" + model.name + "' has unknown reasoning_family type '" + type +
                      "'. Known types: reasoning_effort, chat_template_kwargs",
                  {"reasoning_family:", model.name, "type:"});
    }
  }
  return {};
}

// Looks only at refs that set an effort; an unset one passes. That ref.model names a configured
// model is the concern of ensure_rule_model_references.
Check ensure_reasoning_effort_values(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& rule : config.rules) {
    for (const auto& ref : rule.action.model_refs) {
      if (!ref.reasoning_effort) continue;
      const std::string& effort = *ref.reasoning_effort;
      // The match is case-sensitive and untrimmed: "high" passes, while "High" and an empty string
      // are refused.
      if (effort != "low" && effort != "medium" && effort != "high") {
        return fail(ctx,
                    "Routing rule '" + rule.name + "' model ref '" + ref.model +
                        "' has invalid reasoning_effort '" + effort +
                        "'. Valid values: low, medium, high",
                    {"reasoning_effort:", rule.name, ref.model});
      }
    }
  }
  return {};
}

}  // namespace plovrek::config::validator
