#pragma once

#include "utils/log.hpp"

namespace plovrek::cli {

// Log target of the serve commands.
inline constexpr utils::log::Logger kLog{"plovrek::cli"};

}  // namespace plovrek::cli
