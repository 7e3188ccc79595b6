/*
 * Writes the configured reasoning switch into a copy of the request body, in the form the model
 * family's type calls for; a family of another type leaves the copy as it was.
 */
#include "models/reasoning/reasoning.hpp"

#include <string>

namespace plovrek::models::reasoning {

nlohmann::json apply_reasoning_mutation(
    const nlohmann::json& body, const config::schema::ModelRefConfig& reference,
    const std::optional<config::schema::ReasoningFamilyConfig>& family) {
  // An unset switch leaves the body alone, whereas false goes on and turns reasoning off.
  if (!reference.use_reasoning || !family || !body.is_object()) return body;
  nlohmann::json result = body;
  const bool enabled = *reference.use_reasoning;
  if (family->type == "reasoning_effort") {
    const std::string parameter = family->parameter.value_or("reasoning_effort");
    if (enabled) {
      result[parameter] = reference.reasoning_effort.value_or("medium");
    } else {
      result.erase(parameter);
    }
  } else if (family->type == "chat_template_kwargs") {
    const std::string parameter = family->parameter.value_or("enable_thinking");
    result.erase("reasoning_effort");
    nlohmann::json kwargs = nlohmann::json::object();
    if (auto found = result.find("chat_template_kwargs");
        found != result.end() && found->is_object()) {
      // The client's other template arguments survive; a value that is not an object is replaced
      // by a new one.
      kwargs = std::move(*found);
    }
    kwargs[parameter] = enabled;
    result["chat_template_kwargs"] = std::move(kwargs);
  }
  return result;
}

}  // namespace plovrek::models::reasoning
