#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "usage/db.hpp"

namespace plovrek::usage {

// The usage database once start-up has shared it: one blocking mutex, held on the blocking pool
// for a whole unit of work (a flush and at most one prune, or a range report's two reads).
struct LockedUsageDb {
  explicit LockedUsageDb(UsageDb database) : db(std::move(database)) {}

  std::mutex mutex;
  UsageDb db;
};

using SharedUsageDb = std::shared_ptr<LockedUsageDb>;

}  // namespace plovrek::usage
