/*
 * Checks how usage state is put together at start-up from the persistence settings. When disabled,
 * the result is only an in-memory store; when enabled, the database is opened, optionally wiped,
 * and its users loaded into the store. The state owns the open database and so keeps the file
 * locked, which is why states and helper databases are closed before the same path is opened
 * again.
 */
#include "usage/persistence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/log_capture.hpp"
#include "tests/usage/temp_dir.hpp"

namespace plovrek::usage {
namespace {

using config::schema::PersistenceConfig;

// Value of the first field with this key. A missing key yields a visible marker, so a failed
// comparison shows that the field was absent and not merely empty.
std::string field(const utils::log::Event& event, const std::string& key) {
  for (const auto& [k, v] : event.fields) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(OpenUsageState, DisabledMakesOnlyTheStore) {
  testing::TempDir dir;
  plovrek::testing::LogCapture logs;
  PersistenceConfig section;
  section.path = dir.file("never.db");
  section.quota_period = QuotaPeriod::Weekly;
  section.anonymous_quota = AnonymousQuotaPolicy::Reject;
  // Reset is requested on purpose: with persistence disabled there is nothing to clear, and the
  // request must neither create the file nor log anything.
  auto state = open_usage_state(section, /*reset=*/true);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->persistence.has_value());
  EXPECT_EQ(state->store->quota_period(), QuotaPeriod::Weekly);
  // A fresh store already refuses the anonymous user under this policy, which shows that the
  // setting reached it.
  EXPECT_TRUE(state->store->over_quota("anonymous"));
  EXPECT_FALSE(std::filesystem::exists(section.path));
  EXPECT_TRUE(logs.events().empty());
}

TEST(OpenUsageState, RestoresAndResets) {
  testing::TempDir dir;
  PersistenceConfig section;
  section.enabled = true;
  section.path = dir.file("usage.db");
  // Zero is handed on unchanged in the resulting state, not replaced by a default.
  section.flush_interval_seconds = 0;
  section.daily_retention_days = 7;
  {
    // Scoped so that the lock on the file is released before open_usage_state asks for it.
    auto db = UsageDb::open(section.path);
    ASSERT_TRUE(db.has_value());
    UserSnapshot s;
    s.user_id = "persisted";
    s.total_requests = 4;
    ASSERT_TRUE(db->flush_snapshots(std::span(&s, 1), 1));
  }

  {
    // This state and its log capture end with the block, freeing the file for the reset run below.
    plovrek::testing::LogCapture logs;
    auto state = open_usage_state(section, false);
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_TRUE(state->persistence.has_value());
    EXPECT_EQ(state->persistence->flush_interval_seconds, 0u);
    EXPECT_EQ(state->persistence->daily_retention_days, 7u);
    EXPECT_EQ(state->store->snapshot_all().size(), 1u);
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "restored persisted usage before binding listener");
    EXPECT_EQ(field(events[0], "users"), "1");
    EXPECT_EQ(field(events[0], "path"), section.path);
  }

  plovrek::testing::LogCapture logs;
  auto state = open_usage_state(section, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->store->snapshot_all().empty());
  EXPECT_TRUE(logs.contains("serve --reset: clearing all persisted per-user usage"));
  // The last event reports no restored users, so the wipe happens before the load.
  EXPECT_EQ(field(logs.events().back(), "users"), "0");
}

TEST(OpenUsageState, NewerFileStopsStartUp) {
  testing::TempDir dir;
  PersistenceConfig section;
  section.enabled = true;
  section.path = dir.file("v5.db");
  {
    SQLite::Database newer(section.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    newer.exec("PRAGMA user_version = 5");
  }
  auto state = open_usage_state(section, false);
  ASSERT_FALSE(state.has_value());
  // The message names the configured path and then appends the store's own error text, which gives
  // both versions.
  EXPECT_EQ(state.error(), "failed to open usage store '" + section.path +
                               "': usage store database error: usage database schema version 5 "
                               "is newer than supported version 2");
}

TEST(OpenUsageState, AFileInUseIsNeitherOpenedNorReset) {
  testing::TempDir dir;
  PersistenceConfig section;
  section.enabled = true;
  section.path = dir.file("usage.db");
  // Stays alive as the holder of the file during the attempts below.
  auto running = open_usage_state(section, false);
  ASSERT_TRUE(running.has_value()) << running.error();
  UserSnapshot s;
  s.user_id = "kept";
  s.total_requests = 2;
  ASSERT_TRUE(running->persistence->db->db.flush_snapshots(std::span(&s, 1), 1));

  // Both values matter. With reset set, a wipe before taking the lock would erase the data of the
  // running holder.
  for (const bool reset : {false, true}) {
    auto second = open_usage_state(section, reset);
    ASSERT_FALSE(second.has_value()) << reset;
    EXPECT_THAT(
        second.error(),
        ::testing::AllOf(::testing::StartsWith("failed to open usage store '" + section.path +
                                               "': usage store database error: usage database "),
                         ::testing::EndsWith("usage.db is in use by another plovrek process")));
  }
  // Asked through the holder's own connection: its row survived both refused attempts.
  EXPECT_EQ(running->persistence->db->db.load_all()->size(), 1u);

  // Once the first holder is gone the file opens again, with its rows.
  running = std::unexpected(std::string("closed"));
  auto reopened = open_usage_state(section, false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->store->snapshot_all().size(), 1u);
}

}  // namespace
}  // namespace plovrek::usage
