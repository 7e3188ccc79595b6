#pragma once

#include "utils/log.hpp"

namespace plovrek::server::app {

// Log target of the application state and its routes.
inline constexpr utils::log::Logger kLog{"plovrek::server::app"};

}  // namespace plovrek::server::app
