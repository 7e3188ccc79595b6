#pragma once

#include <filesystem>
#include <string>

namespace plovrek::testing {

// A configuration of two openai models: `plain`, the default, and `routed`, chosen by a rule
// (named after it) when a request holds `keyword`.
struct KeywordRoutedConfig {
  std::string plain_url;
  std::string routed;
  std::string routed_url;
  std::string keyword;
  bool stream_passthrough = false;
  std::string extra;  // further top-level sections, appended as they are
};

// Writes the configuration to `path`; `path`.
std::filesystem::path write_keyword_routed_config(const std::filesystem::path& path,
                                                  const KeywordRoutedConfig& config);

}  // namespace plovrek::testing
