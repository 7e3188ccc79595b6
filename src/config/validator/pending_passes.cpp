// Passes whose checks are not written yet; each succeeds until its own file replaces it here.

#include "src/config/validator/passes.hpp"

namespace plovrek::config::validator {

Check ensure_provider_routing_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_classifier_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_plugin_configs(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_auth_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_persistence_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_cost_aware_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_cost_baseline_model(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_cache_capacity_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_context_headroom_config(const schema::Config&, const ValidationContext&) { return {}; }
Check ensure_preference_classification_budget(const schema::Config&, const ValidationContext&) {
  return {};
}

}  // namespace plovrek::config::validator
