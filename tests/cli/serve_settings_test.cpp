/*
 * Checks how the serve command settles its listen address and configuration path from options,
 * PLOVREK_* variables and defaults, and what it reports when one is unusable. Each case builds a
 * ServeArgs under a fresh environment guard, calls resolve_serve_settings and compares either the
 * address or the rendered error. No server is started; the dry run is the furthest any test goes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/serve.hpp"
#include "error/format.hpp"
#include "tests/support/env_guard.hpp"

namespace plovrek::cli {
namespace {

class ServeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("plovrek-serve-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config_ = (dir_ / "c.yaml").string();
    // Deliberately broken YAML. Settings still resolve with this file, which shows that only its
    // existence matters at this stage; a parse here would make the successful cases fail.
    std::ofstream(config_) << "not: [valid";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string config_;
};

TEST_F(ServeSettingsTest, OptionOverVariableOverDefault) {
  // An option wins even when it is empty: host "" over the variable "h" gives ":8080". It also
  // hides a bad variable, since port 9000 is taken although PLOVREK_PORT holds "abc". A leading
  // plus sign is accepted, so "+8081" becomes 8081, and an IPv6 host is joined without brackets.
  struct Case {
    std::optional<std::string> host_opt;
    std::optional<std::uint16_t> port_opt;
    std::optional<std::string> host_env;
    std::optional<std::string> port_env;
    std::string expected;
  } cases[] = {
      {{}, {}, {}, {}, "127.0.0.1:8080"}, {{}, {}, "0.0.0.0", "+8081", "0.0.0.0:8081"},
      {"", {}, "h", {}, ":8080"},         {{}, 9000, {}, "abc", "127.0.0.1:9000"},
      {"::1", 1, {}, {}, "::1:1"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that a variable set for one case can't reach the next.
    testing::EnvGuard env;
    if (c.host_env) env.set("PLOVREK_HOST", *c.host_env);
    if (c.port_env) env.set("PLOVREK_PORT", *c.port_env);
    ServeArgs args;
    args.config = config_;
    args.host = c.host_opt;
    args.port = c.port_opt;
    auto s = resolve_serve_settings(args);
    ASSERT_TRUE(s) << c.expected;
    EXPECT_EQ(s->listen_address, c.expected);
  }
}

TEST_F(ServeSettingsTest, RefusesBadPortsAndMissingConfig) {
  // A port variable that is set but empty is an error and doesn't fall back to 8080. A leading
  // space is refused too, and 65536 is one past the largest port.
  struct Case {
    std::optional<std::string> config;
    std::optional<std::uint16_t> port_opt;
    std::optional<std::string> port_env;
    std::string expected;
  } cases[] = {
      {config_,
       0,
       {},
       "Failed to execute serve command: Command execution failed: Invalid --port value '0'. "
       "Expected integer 1-65535."},
      {config_,
       {},
       "0",
       "Failed to execute serve command: Command execution failed: Invalid PLOVREK_PORT value '0'. "
       "Expected integer 1-65535."},
      {config_,
       {},
       " 8080",
       "Failed to execute serve command: Command execution failed: Invalid PLOVREK_PORT value ' "
       "8080'. Expected integer 1-65535."},
      {config_,
       {},
       "65536",
       "Failed to execute serve command: Command execution failed: Invalid PLOVREK_PORT value "
       "'65536'. Expected integer 1-65535."},
      {config_,
       {},
       "",
       "Failed to execute serve command: Command execution failed: Invalid PLOVREK_PORT value ''. "
       "Expected integer 1-65535."},
      // The path is checked before the port.
      {"missing.yaml",
       0,
       {},
       "missing.yaml: Configuration file not found at 'missing.yaml'. Use --config <path>, set "
       "PLOVREK_CONFIG, or run `plovrek prepare` to generate one."},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    if (c.port_env) env.set("PLOVREK_PORT", *c.port_env);
    ServeArgs args;
    args.config = c.config;
    args.port = c.port_opt;
    auto s = resolve_serve_settings(args);
    ASSERT_FALSE(s) << c.expected;
    // Adds the outer message the command line would add. It shows in the port errors, while the
    // missing file is rendered with its path in front and without this prefix.
    auto chain = std::move(s.error()).context("Failed to execute serve command");
    EXPECT_EQ(error::format::format_cli_error(chain), c.expected);
  }
}

TEST_F(ServeSettingsTest, EmptyConfigVariableIsThePath) {
  testing::EnvGuard env;
  // Set but empty differs from unset: the empty text is used as the path, and no default path is
  // tried.
  env.set("PLOVREK_CONFIG", "");
  auto s = resolve_serve_settings(ServeArgs{});
  ASSERT_FALSE(s);
  EXPECT_EQ(error::format::format_cli_error(s.error()),
            ": Configuration file not found at ''. Use --config <path>, set PLOVREK_CONFIG, or "
            "run `plovrek prepare` to generate one.");
}

TEST_F(ServeSettingsTest, DryRunForAnyValueAndNeverParses) {
  // Presence alone switches the dry run on, so even "" and "0" do.
  for (const char* value : {"", "0", "1"}) {
    testing::EnvGuard env;
    env.set("PLOVREK_SERVE_DRY_RUN", value);
    ServeArgs args;
    args.config = config_;
    // The dry run line is expected on standard error in spite of quiet.
    args.quiet = true;
    auto s = resolve_serve_settings(args);
    ASSERT_TRUE(s);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run_dry_run_if_requested(args, *s));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "serve command - dry run\n");
  }
  testing::EnvGuard env;
  ServeArgs args;
  args.config = config_;
  // With the variable unset the function returns false, which tells the caller to go on and serve.
  EXPECT_FALSE(run_dry_run_if_requested(args, *resolve_serve_settings(args)));
}

}  // namespace
}  // namespace plovrek::cli
