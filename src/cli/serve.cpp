/*
 * Settles what serving needs before a server is built, and writes the banner and the dry-run
 * notice. Settings are resolved in order and the first bad one returns, so a missing configuration
 * file is reported before a bad port. The dry run prints the banner itself, so a caller has to
 * stop when it returns true or the banner appears twice.
 */
#include "cli/serve.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "cli/banner.hpp"
#include "cli/log.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"

namespace plovrek::cli {

namespace {

error::ErrorChain invalid_port(std::string_view source, std::string_view value) {
  return error::CliError::command_execution(
      fmt::format("Invalid {} value '{}'. Expected integer 1-65535.", source, value));
}

void write_stderr(const std::string& text) {
  // Pending log lines go out first, so this text does not overtake messages logged earlier.
  utils::log::flush();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::expected<ServeSettings, error::ErrorChain> resolve_serve_settings(const ServeArgs& args) {
  ServeSettings s;
  if (args.config) {
    s.config_path = *args.config;
  } else if (auto v = utils::env::get("PLOVREK_CONFIG")) {
    s.config_path = *v;
  } else {
    s.config_path = "config.yaml";
  }
  kLog.info("Loading configuration for serve", {{"config_path", s.config_path}});

  struct stat st {};
  // This asks only whether the path has metadata; a directory or an unreadable file passes too.
  if (::stat(s.config_path.c_str(), &st) != 0) {
    return std::unexpected(error::CliError::config_load(
        fmt::format("Configuration file not found at '{}'. Use --config <path>, set "
                    "PLOVREK_CONFIG, or run `plovrek prepare` to generate one.",
                    s.config_path),
        s.config_path));
  }

  if (args.host) {
    s.host = *args.host;
  } else if (auto v = utils::env::get("PLOVREK_HOST")) {
    s.host = *v;
  } else {
    s.host = "127.0.0.1";
  }

  if (args.port) {
    // Port 0 fits the type but would make the system pick a free port, so it is refused.
    if (*args.port == 0) return std::unexpected(invalid_port("--port", "0"));
    s.port = *args.port;
  } else if (auto v = utils::env::get("PLOVREK_PORT")) {
    auto port = utils::env::parse_port(*v);
    if (!port || *port == 0) return std::unexpected(invalid_port("PLOVREK_PORT", *v));
    s.port = *port;
  }
  s.listen_address = fmt::format("{}:{}", s.host, s.port);
  return s;
}

void print_banner_unless_quiet(const ServeArgs& args, const ServeSettings& settings) {
  if (args.quiet || args.stats) return;
  write_stderr(banner::format_banner(kVersion, settings.listen_address, settings.config_path));
}

bool run_dry_run_if_requested(const ServeArgs& args, const ServeSettings& settings) {
  if (!utils::env::get("PLOVREK_SERVE_DRY_RUN")) return false;
  print_banner_unless_quiet(args, settings);
  write_stderr(args.stats ? "serve command - dry run (stats)\n" : "serve command - dry run\n");
  return true;
}

}  // namespace plovrek::cli
