#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/schema/persistence.hpp"
#include "usage/shared_db.hpp"
#include "usage/store.hpp"

// Start-up of usage accounting: the store and, with persistence enabled, the opened, optionally
// wiped and restored database.
namespace plovrek::usage {

// What the flush task needs; present in the application state only with persistence enabled.
struct UsagePersistence {
  SharedUsageDb db;
  std::uint64_t flush_interval_seconds = 10;  // as configured; the task applies its minimum
  std::uint32_t daily_retention_days = 90;
};

struct UsageState {
  std::shared_ptr<UsageStore> store;
  std::optional<UsagePersistence> persistence;
};

// Creates the store from the section's quota period and anonymous policy; with persistence
// enabled opens the database ("failed to open usage store '{path}': {error}"), wipes it when
// `reset` ("failed to reset usage store: {}") and restores it ("failed to restore persisted
// usage: {}"). Runs on the starting thread; the error is the message of the failed step.
// Quotas are loaded afterwards by the caller (load_quotas), on both paths.
std::expected<UsageState, std::string> open_usage_state(
    const config::schema::PersistenceConfig& section, bool reset);

}  // namespace plovrek::usage
