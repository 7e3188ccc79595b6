/*
 * Turns the argument list into either a filled Cli or a ParseExit holding text and an exit status,
 * with CLI11 doing the tokenising. parse_args registers the subcommands from kCommands, binds
 * their options to one Parsed object, screens the raw arguments for cases it words itself, and
 * then runs the parser. Help, version and parse errors leave CLI11 as exceptions and become a
 * ParseExit. After a good parse the bound strings are copied into the argument struct of the
 * chosen subcommand, mostly as optionals that stay empty for options not given.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>

#include "utils/env.hpp"

namespace plovrek::cli {

namespace {

constexpr const char* kAboutShort =
    "LLM routing proxy for chat-completion requests";
// Root description for `--help` and for `help` without a topic; `-h` and an empty command line get
// kAboutShort.
constexpr const char* kAboutLong =
    "plovrek - LLM routing proxy\n\n"
    "Main CLI structure that parses command-line arguments and dispatches to subcommands. All "
    "commands execute non-interactively and return appropriate exit codes.";

struct CommandText {
  const char* name;
  const char* short_about;
  const char* long_about;
};

// The order matters: parse_args reaches the commands by position, so subs[1] must be serve and
// subs[4] benchmark. Moving an entry would attach options to the wrong command and return the
// wrong argument struct.
constexpr std::array<CommandText, 5> kCommands{{
    {"prepare", "Generate a starter configuration file",
     "Generate a starter configuration file\n\n"
     "Creates a new `config.yaml` file with ready-to-use values for models, signals, and routing "
     "rules, in plovrek's YAML format. Customise it for your specific routing needs.\n\n"
     "Future flags (to be implemented): - `--output <path>`: Specify output file path - "
     "`--template <name>`: Use a specific template"},
    {"serve", "Start the HTTP routing server",
     "Start the HTTP routing server\n\n"
     "Launches the HTTP server that accepts routing requests and forwards them to appropriate "
     "models based on configured routing rules. The server exposes OpenAI-compatible endpoints at "
     "`/v1/chat/completions`.\n\n"
     "Options: - `--config <path>`: Specify configuration file path - `--host <address>`: Bind to "
     "specific host address - `--port <number>`: Bind to specific port number - `--quiet` / "
     "`--no-banner`: Suppress the ASCII logo and startup banner - `--stats`: Launch TUI dashboard "
     "alongside the server"},
    {"validate", "Validate configuration files",
     "Validate configuration files\n\n"
     "Checks configuration files for syntax errors, schema violations, and logical "
     "inconsistencies. Reports validation errors with file path and line numbers for easy "
     "debugging.\n\n"
     "Options: - `--config <path>`: Specify configuration file to validate - `--strict`: Enable "
     "strict validation mode (future)"},
    {"usage", "Open a self-service usage dashboard for your own account",
     "Open a self-service usage dashboard for your own account\n\n"
     "Connects to a running plovrek server's authenticated `/v1/usage` endpoint and renders your "
     "own usage with the stats dashboard. The endpoint comes from `--endpoint` or the "
     "`PLOVREK_ENDPOINT` env var; the token is read from the `PLOVREK_TOKEN` env var only and is "
     "never accepted on the command line (so it stays out of `ps`, `/proc`, and shell history)."},
    {"benchmark", "Run routing benchmarks",
     "Run routing benchmarks\n\n"
     "Executes a suite of benchmarks to measure routing accuracy, cost savings, latency, and "
     "memory footprint. Requires a labeled test set and benchmark workload configuration.\n\n"
     "Options: - `--test-set <path>`: Path to labeled test set file (required) - `--workload "
     "<path>`: Path to benchmark workload config (optional, defaults to test set) - `--config "
     "<path>`: Path to plovrek config (defaults to config.yaml) - `--output <format>`: Output "
     "format (text/json, default text) - `--use-models`: Use embedding/domain models for "
     "benchmarking"},
}};

// Flags take no value: `--quiet=true` is refused rather than read as a boolean.
constexpr std::array<const char*, 6> kFlags{"--quiet", "--no-banner",  "--stats",
                                            "--reset", "--use-models", "--download-models"};

// Targets that CLI11 writes into during the parse, so the object must outlive it. Flags go
// straight into the argument structs, while text options land in plain strings first, because a
// string alone cannot tell an absent option from an empty value. The port stays text so that a bad
// one can be quoted back in the error.
struct Parsed {
  ServeArgs serve;
  ValidateArgs validate;
  UsageArgs usage;
  BenchmarkArgs benchmark;
  std::string port_text;
  std::string config_serve, host, config_validate, endpoint, test_set, workload, config_bench,
      output, export_path;
};

// Adds an option that takes one value, shown in help as `<CONFIG>` for the value name CONFIG. With
// the Throw policy a second occurrence is a parse error instead of one value silently winning.
CLI::Option* add_text(CLI::App* app, const std::string& name, const std::string& value_name,
                      std::string& target, const std::string& help) {
  auto* opt = app->add_option(name, target, help);
  opt->type_name("<" + value_name + ">");
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return opt;
}

// Adds a switch bound to a bool. Throw applies per option, so `--quiet --quiet` is refused, while
// `--quiet --no-banner` passes although both set the same bool.
CLI::Option* add_flag(CLI::App* app, const std::string& name, bool& target,
                      const std::string& help) {
  auto* opt = app->add_flag(name, target, help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return opt;
}

std::string usage_error(const std::string& message, const std::string& usage) {
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage);
}

}  // namespace

// Status 0 goes with text in `out`, status 2 with text in `err`. A Cli for serve is returned only
// once the port, if given, has been accepted.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  CLI::App app{kAboutShort, "plovrek"};
  app.require_subcommand(1);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("plovrek ") + kVersion, "Print version");
  app.get_formatter()->column_width(40);

  Parsed p;
  std::array<CLI::App*, 5> subs{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    subs[i] = app.add_subcommand(kCommands[i].name, kCommands[i].short_about);
    subs[i]->set_help_flag("-h,--help", "Print help");
  }
  auto* help_cmd =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // A list, so further words after the topic are accepted, but only the first is looked up.
  std::vector<std::string> help_topic;
  help_cmd->add_option("subcommand", help_topic, "The subcommand whose help message to display");

  auto* serve = subs[1];
  add_text(serve, "--config", "CONFIG", p.config_serve,
           "Configuration file path (defaults to config.yaml)");
  add_text(serve, "--host", "HOST", p.host, "Host address to bind to (defaults to 127.0.0.1)");
  add_text(serve, "--port", "PORT", p.port_text, "Port number to listen on (defaults to 8080)");
  add_flag(serve, "--quiet", p.serve.quiet, "Suppress the ASCII logo and startup banner");
  // Second name for `--quiet` on the same bool; the empty group hides it from the help text.
  add_flag(serve, "--no-banner", p.serve.quiet, "Suppress the ASCII logo and startup banner")
      ->group("");
  add_flag(serve, "--stats", p.serve.stats,
           "Launch a live TUI stats dashboard alongside the server");
  add_flag(serve, "--reset", p.serve.reset,
           "Clear all persisted per-user usage before starting (non-interactive). No effect unless "
           "persistence is enabled");

  add_text(subs[2], "--config", "CONFIG", p.config_validate,
           "Configuration file to validate (defaults to config.yaml)");
  add_text(subs[3], "--endpoint", "ENDPOINT", p.endpoint,
           "Server endpoint, e.g. `http://host:8080` (falls back to `PLOVREK_ENDPOINT`)");

  auto* bench = subs[4];
  add_text(bench, "--test-set", "TEST_SET", p.test_set, "Path to labeled test set file (required)")
      ->required();
  add_text(bench, "--workload", "WORKLOAD", p.workload,
           "Path to benchmark workload configuration (optional)");
  add_text(bench, "--config", "CONFIG", p.config_bench,
           "Configuration file path (defaults to config.yaml)");
  add_text(bench, "--output", "OUTPUT", p.output,
           "Output format (text, json, or markdown/md; defaults to text, or markdown when --export "
           "is used)");
  add_flag(bench, "--use-models", p.benchmark.use_models,
           "Use embedding/domain models for benchmarking (default: skip)")
      ->default_str("false");
  add_flag(bench, "--download-models", p.benchmark.use_models,
           "Use embedding/domain models for benchmarking (default: skip)")
      ->group("");
  add_text(bench, "--export", "EXPORT", p.export_path,
           "Export results to file (defaults to markdown format if --output not specified)");

  auto usage_of = [&](const CLI::App* cmd) {
    std::string name = cmd == &app ? "plovrek" : "plovrek " + cmd->get_name();
    return fmt::format("Usage: {} [OPTIONS]{}", name, cmd == &app ? " <COMMAND>" : "");
  };
  // The formatter reads the text from the command itself, so the description is swapped in just
  // before make_help. What it is set to afterwards is not seen, as the callers return at once. A
  // command outside kCommands, such as `help`, gets the short program text.
  auto help_text = [&](CLI::App* cmd, bool long_form) {
    std::string about = kAboutShort;
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      if (cmd == subs[i]) about = long_form ? kCommands[i].long_about : kCommands[i].short_about;
    }
    if (cmd == &app && long_form) about = kAboutLong;
    cmd->description(about + "\n");
    std::string prefix = cmd == &app ? "plovrek" : "plovrek " + cmd->get_name();
    std::string text = cmd->get_formatter()->make_help(cmd, prefix, CLI::AppFormatMode::Normal);
    cmd->description(cmd == &app ? kAboutShort : "");
    return text;
  };

  // An empty command line prints the short help as an error. Returning here also keeps
  // args.front() below valid.
  if (args.empty()) return ParseExit{2, "", help_text(&app, false)};

  for (const auto& a : args) {
    if (!utils::env::is_valid_utf8(a)) {
      return ParseExit{
          2, "",
          usage_error("invalid UTF-8 was detected in one or more arguments", usage_of(&app))};
    }
    // What follows `--` is positional, so text that looks like `--stats=1` is no flag there.
    if (a == "--") break;
    for (const char* flag : kFlags) {
      // `--quiet=true` matches the prefix `--quiet=` and is reported with the value `true`.
      std::string prefix = std::string(flag) + "=";
      if (a.starts_with(prefix)) {
        return ParseExit{2, "",
                         usage_error(fmt::format("unexpected value '{}' for '{}' found; no more "
                                                 "were expected",
                                                 a.substr(prefix.size()), flag),
                                     usage_of(&app))};
      }
    }
  }

  // Only the first argument is checked, and only if it is not an option, so `plovrek --help`
  // passes on to CLI11. An empty first argument is reported as an unknown subcommand.
  if (!args.front().starts_with('-')) {
    bool known = args.front() == "help" ||
                 std::ranges::any_of(kCommands,
                                     [&](const CommandText& c) { return args.front() == c.name; });
    if (!known) {
      return ParseExit{
          2, "",
          usage_error(fmt::format("unrecognized subcommand '{}'", args.front()), usage_of(&app))};
    }
  }

  // CLI11 reads `--host=` as a missing value; an empty value is a value.
  std::vector<std::string> split;
  split.reserve(args.size() + 1);
  for (const auto& a : args) {
    // `--host=` becomes `--host` followed by an empty string. `--host==` is left alone because its
    // first `=` is not its last character, and so is `--=`, which has no name.
    if (a.starts_with("--") && a.size() > 3 && a.back() == '=' && a.find('=') == a.size() - 1) {
      split.push_back(a.substr(0, a.size() - 1));
      split.emplace_back();
    } else {
      split.push_back(a);
    }
  }
  // CLI11 wants the arguments in reverse order.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  // CallForHelp and CallForVersion derive from ParseError, so their handlers must stand first;
  // otherwise help would end as an error with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CLI::App* cmd = &app;
    auto selected = app.get_subcommands();
    if (!selected.empty()) cmd = selected.front();
    // Whichever of `-h` and `--help` comes first in the arguments decides the form: `serve -h
    // --help` prints the short text.
    auto first_help =
        std::ranges::find_if(args, [](const std::string& a) { return a == "-h" || a == "--help"; });
    return ParseExit{0, help_text(cmd, first_help != args.end() && *first_help == "--help"), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string("plovrek ") + kVersion + "\n", ""};
  } catch (const CLI::ParseError& e) {
    CLI::App* cmd = &app;
    auto selected = app.get_subcommands();
    if (!selected.empty()) cmd = selected.front();
    return ParseExit{2, "", usage_error(e.what(), usage_of(cmd))};
  }

  if (help_cmd->parsed()) {
    CLI::App* cmd = &app;
    if (!help_topic.empty()) {
      auto it =
          std::ranges::find_if(subs, [&](CLI::App* s) { return s->get_name() == help_topic[0]; });
      if (it == subs.end()) {
        return ParseExit{2, "",
                         usage_error(fmt::format("unrecognized subcommand '{}'", help_topic[0]),
                                     usage_of(&app))};
      }
      cmd = *it;
    }
    return ParseExit{0, help_text(cmd, true), ""};
  }

  // Presence comes from the option count, not the string, so `--config=` yields an empty string
  // and a missing option yields nullopt.
  auto opt_text = [](CLI::App* cmd, const char* name, std::string& value) {
    return cmd->count(name) > 0 ? std::optional<std::string>(value) : std::nullopt;
  };

  if (subs[0]->parsed()) return Cli{PrepareArgs{}};
  if (serve->parsed()) {
    ServeArgs s = p.serve;
    s.config = opt_text(serve, "--config", p.config_serve);
    s.host = opt_text(serve, "--host", p.host);
    // A port that parse_port rejects is quoted twice: for 70000 the message reads `invalid value
    // '70000' for '--port <PORT>': 70000 is not in 0..=65535`. Without the option, the port stays
    // empty.
    if (serve->count("--port") > 0) {
      auto port = utils::env::parse_port(p.port_text);
      if (!port) {
        return ParseExit{
            2, "",
            usage_error(fmt::format("invalid value '{}' for '--port <PORT>': {} is not "
                                    "in 0..=65535",
                                    p.port_text, p.port_text),
                        usage_of(serve))};
      }
      s.port = port;
    }
    return Cli{s};
  }
  if (subs[2]->parsed()) return Cli{ValidateArgs{opt_text(subs[2], "--config", p.config_validate)}};
  if (subs[3]->parsed()) return Cli{UsageArgs{opt_text(subs[3], "--endpoint", p.endpoint)}};
  // Exactly one subcommand is required, so with help and the other four ruled out only benchmark
  // is left. CLI11 insists on `--test-set`, hence the copy without a presence check; copying
  // p.benchmark carries use_models over.
  BenchmarkArgs b = p.benchmark;
  b.test_set = p.test_set;
  b.workload = opt_text(bench, "--workload", p.workload);
  b.config = opt_text(bench, "--config", p.config_bench);
  b.output = opt_text(bench, "--output", p.output);
  b.export_path = opt_text(bench, "--export", p.export_path);
  return Cli{b};
}

}  // namespace plovrek::cli
