#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/version.hpp"

namespace plovrek::cli {

inline constexpr const char* kVersion = utils::kVersion;

struct PrepareArgs {};

struct ServeArgs {
  std::optional<std::string> config;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool quiet = false;
  bool stats = false;
  bool reset = false;
};

struct ValidateArgs {
  std::optional<std::string> config;
};

struct UsageArgs {
  std::optional<std::string> endpoint;
};

struct BenchmarkArgs {
  std::string test_set;
  std::optional<std::string> workload;
  std::optional<std::string> config;
  std::optional<std::string> output;
  bool use_models = false;
  std::optional<std::string> export_path;
};

using Commands = std::variant<PrepareArgs, ServeArgs, ValidateArgs, UsageArgs, BenchmarkArgs>;

struct Cli {
  Commands command;
};

// The parser answered the command line itself (help, version or an error): what to print where,
// and the exit status.
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. Applies no defaults and reads no environment.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

}  // namespace plovrek::cli
