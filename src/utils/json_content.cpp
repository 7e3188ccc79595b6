/*
 * Collects the text of a message content, skipping list entries of the wrong shape instead of
 * rejecting the whole list.
 */
#include "utils/json_content.hpp"

namespace plovrek::utils {

std::optional<std::string> extract_text_from_json_content(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type == part.end() || text == part.end() || !text->is_string() || !type->is_string() ||
        type->get_ref<const std::string&>() != "text") {
      continue;
    }
    // Tests whether a part was found, not whether it had text: parts "" and "a" give a line feed
    // and then a.
    if (joined) {
      joined->push_back('\n');
      *joined += text->get_ref<const std::string&>();
    } else {
      joined = text->get<std::string>();
    }
  }
  return joined;
}

}  // namespace plovrek::utils
