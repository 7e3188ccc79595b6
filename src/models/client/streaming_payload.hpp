#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/schema/provider_routing.hpp"

namespace plovrek::models::client {

// The body of a streamed call: the JSON object with `model` set, the provider block applied,
// `stream` true and, with `include_usage`, `stream_options.include_usage` true (other members of
// a client's `stream_options` object kept); without it `stream_options` is removed. Written
// compactly in key order. A body that is not JSON goes unchanged; a JSON value that is not an
// object is written again as it is.
std::string prepare_streaming_payload(
    const std::string& body, std::string_view model, bool include_usage,
    const std::optional<config::schema::ProviderRoutingConfig>& routing);

}  // namespace plovrek::models::client
