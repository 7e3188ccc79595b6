#include "cli/validate.hpp"

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/config_path.hpp"
#include "config/loader.hpp"
#include "models/registry/registry.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_validate(const std::optional<std::string>& config) {
  std::string path = resolve_config_path(config);
  auto text = read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto loaded = config::load_config(*text, path);
  if (!loaded) return std::unexpected(error::ErrorChain(std::move(loaded.error())));
  // The models as serve resolves them, access keys included: what serve refuses is not valid.
  auto registry = models::ModelRegistry::from_config(*loaded, path);
  if (!registry) return std::unexpected(error::ErrorChain(std::move(registry.error())));
  fmt::print("Configuration '{}' is valid\n", path);
  return {};
}

}  // namespace plovrek::cli::commands
