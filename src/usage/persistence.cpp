/*
 * Builds the usage store and, with persistence enabled, opens its database, clears it on request
 * and loads the saved users, in that order. The first failing step ends the call with a message
 * instead of a half-built state.
 */
#include "usage/persistence.hpp"

#include <fmt/format.h>

#include "usage/restore.hpp"
#include "utils/log.hpp"

namespace plovrek::usage {

namespace {

inline const utils::log::Logger kPersistenceLog{"plovrek::server::app"};

}  // namespace

std::expected<UsageState, std::string> open_usage_state(
    const config::schema::PersistenceConfig& section, bool reset) {
  UsageState state{UsageStore::with_policy(section.quota_period, section.anonymous_quota), {}};
  // Without persistence the reset flag has no effect and nothing about it is logged.
  if (!section.enabled) return state;

  auto db = UsageDb::open(section.path);
  if (!db) {
    return std::unexpected(
        fmt::format("failed to open usage store '{}': {}", section.path, db.error().to_string()));
  }
  // The wipe comes before the restore; the other way round, the old figures would already be in
  // the store and in the metrics counters.
  if (reset) {
    kPersistenceLog.warn("serve --reset: clearing all persisted per-user usage",
                         {{"path", section.path}});
    if (auto wiped = db->wipe(); !wiped) {
      return std::unexpected(
          fmt::format("failed to reset usage store: {}", wiped.error().to_string()));
    }
  }
  // Runs while the database is still a local value, so no mutex is needed; the move into
  // LockedUsageDb below ends that direct access.
  auto users = restore(*db, *state.store);
  if (!users) {
    return std::unexpected(
        fmt::format("failed to restore persisted usage: {}", users.error().to_string()));
  }
  kPersistenceLog.info("restored persisted usage before binding listener",
                       {{"users", fmt::format("{}", *users)}, {"path", section.path}});
  state.persistence =
      UsagePersistence{std::make_shared<LockedUsageDb>(std::move(*db)),
                       section.flush_interval_seconds, section.daily_retention_days};
  return state;
}

}  // namespace plovrek::usage
