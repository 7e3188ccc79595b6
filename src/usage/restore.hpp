#pragma once

#include <cstddef>

#include "usage/db.hpp"
#include "usage/store.hpp"

namespace plovrek::usage {

// Loads every persisted user into the store and adds the restored figures to the Prometheus
// counters, so lifetime series continue where they stopped. Flags nobody dirty. Runs at start-up,
// before the database is shared. Returns the number of users restored.
UsageResult<std::size_t> restore(UsageDb& db, UsageStore& store);

}  // namespace plovrek::usage
