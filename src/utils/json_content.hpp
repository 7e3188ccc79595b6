#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace plovrek::utils {

// The text of a chat message's "content": a string as is, or the "text" of every text part of
// a part list joined by line feeds. Absent for anything else, or for a list without text parts.
std::optional<std::string> extract_text_from_json_content(const nlohmann::json& content);

}  // namespace plovrek::utils
