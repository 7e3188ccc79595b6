#pragma once

#include "utils/log.hpp"

namespace plovrek::benchmark::runner {

// Log target of the benchmark runs.
inline constexpr utils::log::Logger kLog{"plovrek::benchmark::runner"};

}  // namespace plovrek::benchmark::runner
