#pragma once

#include <cstdint>
#include <string_view>

#include "server/http/request.hpp"
#include "usage/token_usage.hpp"

namespace plovrek::server::cost {

// The four x-plovrek cost headers; an invalid value is skipped with a warning.
void inject_cost_headers(http::Headers& headers, std::string_view model,
                         const usage::RequestCost& cost, std::uint32_t prompt_tokens,
                         std::uint32_t completion_tokens);

}  // namespace plovrek::server::cost
