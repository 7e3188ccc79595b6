#pragma once

#include <optional>
#include <string>

namespace plovrek::cli {

// `--config`, else PLOVREK_CONFIG, else "config.yaml".
std::string resolve_config_path(const std::optional<std::string>& from_cli);

}  // namespace plovrek::cli
