#pragma once

#include "usage/token_usage.hpp"

namespace plovrek::usage::testing {

// A cost of `total` US dollars, all of it charged by the model.
inline RequestCost dollars(double total) { return RequestCost{"USD", total, 0.0, total}; }

}  // namespace plovrek::usage::testing
