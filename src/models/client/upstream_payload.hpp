#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/schema/provider_routing.hpp"
#include "models/caller/upstream_body.hpp"

namespace plovrek::models::client {

// The text sent for a buffered call: the JSON object with `model` set and the provider block
// applied, written compactly in key order (the shared value itself is not changed); a JSON value
// that is not an object is written as it is, and bytes go unchanged.
std::string rewrite_body(const models::UpstreamBody& body, std::string_view model,
                         const std::optional<config::schema::ProviderRoutingConfig>& routing);

// The text of a streamed call: as rewrite_body(), and `stream` true and, with `include_usage`,
// `stream_options.include_usage` true (other members of a client's `stream_options` object kept);
// without it `stream_options` is left out.
std::string prepare_streaming_payload(
    const models::UpstreamBody& body, std::string_view model, bool include_usage,
    const std::optional<config::schema::ProviderRoutingConfig>& routing);

}  // namespace plovrek::models::client
