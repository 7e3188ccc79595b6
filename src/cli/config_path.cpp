/*
 * Takes the first path offered, without checking that it exists or is non-empty.
 */
#include "cli/config_path.hpp"

#include "utils/env.hpp"

namespace plovrek::cli {

std::string resolve_config_path(const std::optional<std::string>& from_cli) {
  if (from_cli) return *from_cli;
  if (auto v = utils::env::get("PLOVREK_CONFIG")) return *v;
  return "config.yaml";
}

}  // namespace plovrek::cli
