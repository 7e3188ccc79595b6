#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/secret.hpp"

namespace plovrek::models::client {

// The text with credentials replaced by "[redacted]": the configured key wherever it stands, the
// token after "Bearer " (any case; the token ends at white space, a quote, a backslash or a
// comma) and tokens shaped like provider keys ("sk-" and at least 20 more key characters).
// Upstreams echo request headers in their error bodies, and those texts reach logs and error
// answers.
std::string redact_credentials(std::string_view text, const std::optional<utils::Secret>& key);

}  // namespace plovrek::models::client
