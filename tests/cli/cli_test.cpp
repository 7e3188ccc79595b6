/*
 * Checks what the command line parser returns for good and bad arguments. parse_args yields either
 * a Cli holding the chosen command's options or a ParseExit holding an exit code and the text to
 * print, and the tests pick the alternative they expect. Where std::get is used on the wrong one
 * it throws, which fails the test.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

namespace plovrek::cli {
namespace {

std::variant<Cli, ParseExit> parse(std::vector<std::string> args) { return parse_args(args); }

TEST(CliParse, RefusesWithStatusTwo) {
  // Among these are a port above 65535, numbers with a sign, prefix or space that are not
  // accepted, an option given twice, a flag given a value, and an argument that breaks off inside
  // a UTF-8 character.
  const std::vector<std::vector<std::string>> cases = {
      {"serve", "-p", "8080"},       {"serve", "--port", "65536"},
      {"serve", "--port=-1"},        {"serve", "--port", "0x10"},
      {"serve", "--port", " 80"},    {"serve", "--config", "a", "--config", "b"},
      {"serve", "--quiet=true"},     {"frobnicate"},
      {"serve", "--port"},           {"validate", "--bogus"},
      {"serve", "--config", "\xC3"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << args.back();
    EXPECT_EQ(std::get<ParseExit>(r).code, 2) << args.back();
    EXPECT_FALSE(std::get<ParseExit>(r).err.empty());
  }
}

// The help text goes to err with status 2 here, whereas asking for help puts it in out with status
// 0.
TEST(CliParse, NoArgumentsPrintsHelpAsError) {
  auto r = std::get<ParseExit>(parse({}));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("serve"), std::string::npos);
}

TEST(CliParse, BenchmarkNeedsTestSet) {
  auto r = std::get<ParseExit>(parse({"benchmark"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--test-set"), std::string::npos);
}

TEST(CliParse, ServeOptions) {
  // A plus sign before the port is accepted, and "--host=" sets an empty host, which is not the
  // same as leaving the option out, as config is here.
  auto cli = std::get<Cli>(parse({"serve", "--no-banner", "--port", "+0", "--host=", "--stats"}));
  auto s = std::get<ServeArgs>(cli.command);
  EXPECT_TRUE(s.quiet);
  EXPECT_TRUE(s.stats);
  EXPECT_FALSE(s.reset);
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.config, std::nullopt);
}

TEST(CliParse, BenchmarkAliasAndOptionalFields) {
  auto cli = std::get<Cli>(
      parse({"benchmark", "--test-set", "t.yaml", "--download-models", "--export", "r.md"}));
  auto b = std::get<BenchmarkArgs>(cli.command);
  EXPECT_EQ(b.test_set, "t.yaml");
  // --download-models is another name for --use-models and sets the same field.
  EXPECT_TRUE(b.use_models);
  EXPECT_EQ(b.export_path, "r.md");
  EXPECT_EQ(b.output, std::nullopt);
}

TEST(CliParse, HelpAndVersionExitZeroOnStdout) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"-V"},
                                             {"help"},
                                             {"-h"},
                                             {"--help"},
                                             {"serve", "--help"},
                                             {"help", "serve"}}) {
    auto r = std::get<ParseExit>(parse(args));
    EXPECT_EQ(r.code, 0) << args.front();
    EXPECT_FALSE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
  }
  EXPECT_EQ(std::get<ParseExit>(parse({"--version"})).out, "plovrek 0.1.5\n");
}

TEST(CliParse, ServeHelpListsQuietButNotItsAlias) {
  // --help includes the long description and -h leaves it out. The alias --no-banner still parses,
  // but must not be listed as an option.
  auto long_help = std::get<ParseExit>(parse({"serve", "--help"})).out;
  EXPECT_NE(long_help.find("Launches the HTTP server that accepts routing requests and forwards "
                           "them to appropriate models based on configured routing rules."),
            std::string::npos);
  EXPECT_NE(long_help.find("--quiet "), std::string::npos);
  EXPECT_EQ(long_help.find("  --no-banner"), std::string::npos);
  auto short_help = std::get<ParseExit>(parse({"serve", "-h"})).out;
  EXPECT_EQ(short_help.find("Launches the HTTP server"), std::string::npos);
}

}  // namespace
}  // namespace plovrek::cli
