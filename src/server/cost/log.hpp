#pragma once

#include "utils/log.hpp"

namespace plovrek::server::cost {

// Log target of the checks on the headers an answer gains: the cost headers and the plugins'
// response headers.
inline constexpr utils::log::Logger kCostLog{"plovrek::server::cost"};

}  // namespace plovrek::server::cost
