#pragma once

#include "utils/log.hpp"

namespace plovrek::models::client {

// Log target of the model callers.
inline constexpr utils::log::Logger kLog{"plovrek::models::client"};

}  // namespace plovrek::models::client
