#include "models/client/upstream_payload.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "models/client/provider_routing.hpp"
#include "utils/json/splice.hpp"
#include "utils/json/write.hpp"

namespace plovrek::models::client {
namespace {

using nlohmann::json;
using utils::json::MemberOverride;

// A body that is not a JSON object, written as it goes out; none for an object.
std::optional<std::string> written_as_is(const models::UpstreamBody& body) {
  if (body.members() != nullptr) return std::nullopt;  // an object by how it was made
  if (const json* value = body.value()) {
    if (value->is_object()) return std::nullopt;
    return utils::json::to_text(*value);
  }
  return body.bytes() ? *body.bytes() : std::string();
}

// The object with the overrides applied: spliced into its written text, which is cheaper than
// writing the value again and gives the same bytes.
std::string with_overrides(const models::UpstreamBody& body,
                           std::span<const MemberOverride> overrides) {
  std::string out;
  if (const auto* members = body.members()) {
    utils::json::splice_overrides(*body.written(), *members, overrides, out);
    return out;
  }
  if (const std::string* written = body.written();
      written != nullptr && utils::json::splice_overrides(*written, overrides, out)) {
    return out;
  }
  utils::json::write_with_overrides(*body.value(), overrides, out);
  return out;
}

}  // namespace

std::string rewrite_body(const models::UpstreamBody& body, std::string_view model,
                         const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  if (auto text = written_as_is(body)) return std::move(*text);
  const json model_value = std::string(model);
  const auto provider = provider_member(model, effective_provider_routing(routing));
  // Sorted by key, as the writer merges them into the object's members.
  const std::array overrides{MemberOverride{"model", &model_value},
                             MemberOverride{"provider", provider ? &*provider : nullptr}};
  return with_overrides(body, overrides);
}

std::string prepare_streaming_payload(
    const models::UpstreamBody& body, std::string_view model, bool include_usage,
    const std::optional<config::schema::ProviderRoutingConfig>& routing) {
  if (auto text = written_as_is(body)) return std::move(*text);
  const json model_value = std::string(model);
  const auto provider = provider_member(model, effective_provider_routing(routing));
  const json stream_value = true;
  std::optional<json> options;
  if (include_usage) {
    options = body.member("stream_options");
    if (!options || !options->is_object()) options = json::object();
    (*options)["include_usage"] = true;
  }
  const std::array overrides{MemberOverride{"model", &model_value},
                             MemberOverride{"provider", provider ? &*provider : nullptr},
                             MemberOverride{"stream", &stream_value},
                             MemberOverride{"stream_options", options ? &*options : nullptr}};
  return with_overrides(body, overrides);
}

}  // namespace plovrek::models::client
