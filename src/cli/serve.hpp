#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "cli/cli.hpp"
#include "error/chain.hpp"

namespace plovrek::cli {

// What `serve` settled from its options, the environment and the defaults.
struct ServeSettings {
  std::string config_path;
  std::string host;
  std::uint16_t port = 8080;
  std::string listen_address;  // "{host}:{port}", no brackets around an IPv6 host
};

// Configuration path (must have metadata), host and port, in that order.
std::expected<ServeSettings, error::ErrorChain> resolve_serve_settings(const ServeArgs& args);

// True when PLOVREK_SERVE_DRY_RUN is set (any value): prints the banner unless quiet or stats,
// then the dry-run notice, all on standard error.
bool run_dry_run_if_requested(const ServeArgs& args, const ServeSettings& settings);

// Writes the banner to standard error unless `--quiet`/`--no-banner` or `--stats`.
void print_banner_unless_quiet(const ServeArgs& args, const ServeSettings& settings);

}  // namespace plovrek::cli
