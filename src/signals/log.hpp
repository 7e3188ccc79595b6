#pragma once

#include "utils/log.hpp"

namespace plovrek::signals {

// Log target of the signal registration and the sequence classifiers.
inline constexpr utils::log::Logger kLog{"plovrek::signals"};

}  // namespace plovrek::signals
