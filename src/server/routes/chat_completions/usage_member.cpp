/*
 * Reads the client's wish for a usage chunk from the request and builds the usage object for an
 * answer.
 */
#include "server/routes/chat_completions/usage_member.hpp"

namespace plovrek::server::routes::chat_completions {

bool asks_for_usage(const nlohmann::json& members) {
  if (!members.is_object()) return false;
  auto options = members.find("stream_options");
  if (options == members.end() || !options->is_object()) return false;
  auto flag = options->find("include_usage");
  // The type check keeps get<bool> from throwing: "include_usage": 1 counts as not asked.
  return flag != options->end() && flag->is_boolean() && flag->get<bool>();
}

nlohmann::json usage_value(const chat::Usage& usage) {
  return nlohmann::json{{"prompt_tokens", usage.prompt_tokens},
                        {"completion_tokens", usage.completion_tokens},
                        {"total_tokens", usage.total_tokens}};
}

}  // namespace plovrek::server::routes::chat_completions
