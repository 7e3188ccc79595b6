/*
 * Declares the passes that judge a configuration and fixes the order of those that follow the
 * signal kinds. The passes share one signature, taking the configuration and the run's context and
 * returning a `Check`, which lets a table of plain function pointers hold them. Both arguments are
 * const references, so a pass reports through its return value, and a failure carries a single
 * error built by the context. The two plugin field checks work on a finer scale: they judge one
 * key of one plugin configuration and are shared by the checks of several plugin types.
 */
#pragma once

// Every validation pass. `validate_with_source` runs the core checks, then each signal kind's pass
// in the order of config/signal_kinds.hpp, then `kPasses`.

#include <array>
#include <string_view>

#include "config/schema/config.hpp"
#include "config/validator/context.hpp"

namespace plovrek::config::validator {

// The checks of models and rules, and that the catalog holds at least one signal.
Check run_core_checks(const schema::Config& config, const ValidationContext& context);

// The passes of the signal kinds, one per kind.
Check ensure_keyword_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_embedding_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_domain_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_language_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_latency_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_preference_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_fact_check_signals(const schema::Config& config, const ValidationContext& context);
Check ensure_user_feedback_signals(const schema::Config& config, const ValidationContext& context);

// From here to the plugin field checks, the declarations stand in the order of `kPasses`. A new
// pass needs a definition, a declaration and a row in that table; without the row it still
// compiles but is not reached through the table.
Check ensure_default_model(const schema::Config& config, const ValidationContext& context);
Check ensure_rule_model_references(const schema::Config& config, const ValidationContext& context);
Check ensure_signal_references(const schema::Config& config, const ValidationContext& context);
Check ensure_condition_value_types(const schema::Config& config, const ValidationContext& context);
Check ensure_algorithm_config(const schema::Config& config, const ValidationContext& context);
Check ensure_confidence_method_config(const schema::Config& config,
                                      const ValidationContext& context);
Check ensure_on_error_config(const schema::Config& config, const ValidationContext& context);
Check ensure_reasoning_family_config(const schema::Config& config,
                                     const ValidationContext& context);
// Concerns only models that carry a provider_routing block. Such a model must name openrouter, in
// any letter case, as its provider; a model without the block passes whatever its provider is.
Check ensure_provider_routing_config(const schema::Config& config,
                                     const ValidationContext& context);
Check ensure_reasoning_effort_values(const schema::Config& config,
                                     const ValidationContext& context);
Check ensure_classifier_config(const schema::Config& config, const ValidationContext& context);
// Visits the rules in order and each rule's plugins in order, and returns the first failure, so
// later entries stay unexamined until the earlier one is corrected.
Check ensure_plugin_configs(const schema::Config& config, const ValidationContext& context);
Check ensure_auth_config(const schema::Config& config, const ValidationContext& context);
Check ensure_persistence_config(const schema::Config& config, const ValidationContext& context);
Check ensure_cost_aware_config(const schema::Config& config, const ValidationContext& context);
Check ensure_cost_baseline_model(const schema::Config& config, const ValidationContext& context);
Check ensure_cache_capacity_config(const schema::Config& config, const ValidationContext& context);
Check ensure_context_headroom_config(const schema::Config& config,
                                     const ValidationContext& context);
Check ensure_preference_classification_budget(const schema::Config& config,
                                              const ValidationContext& context);

// The field checks of plugin configurations (`configuration` is a mapping): `enabled` must be a
// YAML boolean (and present when `required`); a threshold key, when present, a number in [0, 1].
Check validate_plugin_bool_field(const utils::yaml::YamlValue& configuration,
                                 const std::string& rule, std::string_view type,
                                 std::size_t position, const ValidationContext& context,
                                 bool required);
// The key is used for the lookup, in the message and as a needle. `rule`, `type` and `position`
// have no influence on the verdict; they only say in the error which plugin entry was meant, with
// `position` counted from 0.
Check validate_plugin_threshold_field(const utils::yaml::YamlValue& configuration,
                                      std::string_view key, const std::string& rule,
                                      std::string_view type, std::size_t position,
                                      const ValidationContext& context);

// One row of `kPasses`. The table's length is deduced by `std::to_array`, so adding a row needs no
// count to be changed.
struct Pass {
  // A view, not a copy: the text must outlive the table, which the string literals in `kPasses`
  // do. Each row spells the name of the function beside it, and nothing but care keeps the two
  // equal.
  std::string_view name;
  // A plain function pointer, so a pass carries no state of its own and draws what it needs from
  // the two arguments. A lambda with captures would not convert to it.
  Check (*run)(const schema::Config&, const ValidationContext&);
};

// The passes after the signal kinds', in order.
inline constexpr auto kPasses = std::to_array<Pass>({
    {"ensure_default_model", ensure_default_model},
    {"ensure_rule_model_references", ensure_rule_model_references},
    {"ensure_signal_references", ensure_signal_references},
    {"ensure_condition_value_types", ensure_condition_value_types},
    {"ensure_algorithm_config", ensure_algorithm_config},
    {"ensure_confidence_method_config", ensure_confidence_method_config},
    {"ensure_on_error_config", ensure_on_error_config},
    {"ensure_reasoning_family_config", ensure_reasoning_family_config},
    {"ensure_provider_routing_config", ensure_provider_routing_config},
    {"ensure_reasoning_effort_values", ensure_reasoning_effort_values},
    {"ensure_classifier_config", ensure_classifier_config},
    {"ensure_plugin_configs", ensure_plugin_configs},
    {"ensure_auth_config", ensure_auth_config},
    {"ensure_persistence_config", ensure_persistence_config},
    {"ensure_cost_aware_config", ensure_cost_aware_config},
    {"ensure_cost_baseline_model", ensure_cost_baseline_model},
    {"ensure_cache_capacity_config", ensure_cache_capacity_config},
    {"ensure_context_headroom_config", ensure_context_headroom_config},
    {"ensure_preference_classification_budget", ensure_preference_classification_budget},
});

}  // namespace plovrek::config::validator
