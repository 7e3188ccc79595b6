#pragma once

#include "utils/log.hpp"

namespace plovrek::routing::plugins {

// Log targets that several files of the plugins write to.
// Configuration of plugins as they are built.
inline constexpr utils::log::Logger kFactoryLog{"plovrek::routing::plugins::factory"};
// The PII plugin and its patterns.
inline constexpr utils::log::Logger kPiiLog{"plovrek::routing::plugins::pii"};

}  // namespace plovrek::routing::plugins
