#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cli/commands/commands.hpp"
#include "cli/config_path.hpp"

namespace plovrek::cli::commands {

error::CliResult handle_validate(const std::optional<std::string>& config) {
  std::string path = resolve_config_path(config);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(error::Error::config(
        fmt::format("Configuration file not found at '{}'. Use --config <path>, set "
                    "PLOVREK_CONFIG, or run `plovrek prepare` to generate a starter config.",
                    path),
        path));
  }
  return std::unexpected(error::ErrorChain::message("validate is not available yet"));
}

}  // namespace plovrek::cli::commands
