/*
 * Writes a YAML server configuration in which a keyword sends requests to a second model, by
 * streaming fixed text and the caller's values into one file.
 */
#include "tests/support/serve_config.hpp"

#include <fstream>

namespace plovrek::testing {

// The name in `routed` serves five times: as the model, the keyword signal, the rule, the rule's
// condition and its primary model. With "big" the condition asks for "keyword.big", so the
// signal's name and the condition must change together.
std::filesystem::path write_keyword_routed_config(const std::filesystem::path& path,
                                                  const KeywordRoutedConfig& config) {
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the path is returned. An existing file is overwritten. `extra` starts at the first
  // column, after the last rule.
  std::ofstream(path) << "version: \"v0.1\"\n"
                         "defaults:\n"
                         "  default_model: plain\n"
                      << (config.stream_passthrough ? "  stream_passthrough: true\n" : "")
                      << "models:\n"
                         "  - name: plain\n"
                         "    provider: openai\n"
                         "    endpoints:\n"
                         "      - url: "
                      << config.plain_url
                      << "\n"
                         "  - name: "
                      << config.routed
                      << "\n"
                         "    provider: openai\n"
                         "    endpoints:\n"
                         "      - url: "
                      << config.routed_url
                      << "\n"
                         "signals:\n"
                         "  keyword:\n"
                         "    - name: "
                      << config.routed << "\n      keywords: [\"" << config.keyword
                      << "\"]\n"
                         "rules:\n"
                         "  - name: "
                      << config.routed
                      << "\n"
                         "    priority: 100\n"
                         "    conditions:\n"
                         "      - signal: keyword."
                      << config.routed
                      << "\n"
                         "        value: true\n"
                         "    action:\n"
                         "      strategy: default\n"
                         "      primary_model: "
                      << config.routed << "\n"
                      << config.extra;
  return path;
}

}  // namespace plovrek::testing
