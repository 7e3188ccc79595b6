#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace plovrek::routing::plugins {

enum class SystemPromptMode { Replace, Insert };

// Puts `prompt` into the body's messages: replace overwrites the content of the first message
// whose role is exactly "system" (inserting one at the front when there is none), insert always
// adds a system message at the front. False when the body has no "messages" array.
bool apply_system_prompt(nlohmann::json& body, const std::string& prompt, SystemPromptMode mode);

}  // namespace plovrek::routing::plugins
