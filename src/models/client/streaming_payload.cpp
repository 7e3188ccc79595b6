/*
 * Builds the body of a streamed call by editing the client's parsed JSON and writing it out again.
 */
#include "models/client/streaming_payload.hpp"

#include <nlohmann/json.hpp>

#include "models/client/provider_routing.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::models::client {

std::string prepare_streaming_payload(
    const std::string& body, std::string_view model, bool include_usage,
    const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  auto value = utils::json::parse(body);
  if (!value) return body;
  if (value->is_object()) {
    (*value)["model"] = std::string(model);
    apply_provider_routing(*value, model, effective_provider_routing(routing));
    (*value)["stream"] = true;
    if (include_usage) {
      nlohmann::json& options = (*value)["stream_options"];
      // operator[] creates a missing member as null, so this one check covers absent and malformed
      // options: "stream_options": 5 becomes {"include_usage": true}.
      if (!options.is_object()) options = nlohmann::json::object();
      options["include_usage"] = true;
    } else {
      value->erase("stream_options");
    }
  }
  return utils::json::to_text(*value);
}

}  // namespace plovrek::models::client
