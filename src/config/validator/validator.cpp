/*
 * Chains the configuration checks over one shared context: the core checks, then the validators of
 * the signal kinds, then the table of passes. Each stage runs only if the one before it succeeded.
 */
#include "config/validator/validator.hpp"

#include "config/signal_kinds.hpp"
#include "config/validator/passes.hpp"

namespace plovrek::config::validator {

error::Result<void> validate_with_source(const schema::Config& config,
                                         std::optional<std::string> path,
                                         std::optional<std::string> source) {
  const ValidationContext context(std::move(path), std::move(source));
  if (auto checked = run_core_checks(config, context); !checked) return checked;
  Check kinds;
  for_each_signal_kind([&](const auto& kind) {
    // The loop visits every kind, so testing kinds first turns the remaining visits into no-ops
    // and keeps the first failure from being overwritten. A kind with a null validate is skipped.
    if (kinds && kind.validate) kinds = kind.validate(config, context);
  });
  if (!kinds) return kinds;
  for (const Pass& pass : kPasses) {
    if (auto checked = pass.run(config, context); !checked) return checked;
  }
  return {};
}

}  // namespace plovrek::config::validator
