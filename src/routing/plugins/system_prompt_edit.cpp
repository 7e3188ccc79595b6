/*
 * Edits a chat request's message list in place, checking each JSON type before use so that odd
 * input is skipped rather than throwing.
 */
#include "routing/plugins/system_prompt_edit.hpp"

namespace plovrek::routing::plugins {

bool apply_system_prompt(nlohmann::json& body, const std::string& prompt, SystemPromptMode mode) {
  if (!body.is_object()) return false;
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return false;
  auto& messages = *it;
  if (mode == SystemPromptMode::Replace) {
    for (auto& m : messages) {
      if (!m.is_object()) continue;
      auto role = m.find("role");
      if (role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "system") {
        // Creates the content member if it is missing and overwrites it whatever its type; the
        // message's other members stay.
        m["content"] = prompt;
        return true;
      }
    }
  }
  // Reached in insert mode, and in replace mode when no message matched: [user] becomes [system,
  // user].
  messages.insert(messages.begin(), nlohmann::json{{"role", "system"}, {"content", prompt}});
  return true;
}

}  // namespace plovrek::routing::plugins
