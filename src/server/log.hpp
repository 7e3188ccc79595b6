#pragma once

#include "utils/log.hpp"

namespace plovrek::server {

// Log target of the listeners, the connections and the server's run.
inline constexpr utils::log::Logger kLog{"plovrek::server"};

}  // namespace plovrek::server
