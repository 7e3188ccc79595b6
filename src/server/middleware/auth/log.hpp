#pragma once

#include "utils/log.hpp"

namespace plovrek::server::middleware::auth {

// Log target of the authentication middleware.
inline constexpr utils::log::Logger kLog{"plovrek::server::middleware::auth"};

}  // namespace plovrek::server::middleware::auth
