/*
 * Runs the background task that copies changed users from the in-memory store to the database,
 * with a real runtime and a real file. On a tick the task posts a job to the blocking pool if
 * users have changed or pruning is due; at shutdown it writes all users. Tests steer it through
 * the tick interval: 10ms to watch ticks happen, one hour to leave only the final write. Results
 * are read over separate connections, so they show what was committed.
 */
#include "usage/flush.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/usage/temp_dir.hpp"
#include "usage/quota.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::usage {
namespace {

using namespace std::chrono_literals;

// A new read-only connection for each call sees only committed rows. The timeout of 5000
// milliseconds lets it wait if the flush task holds the database.
std::int64_t count_rows(const std::string& path, const std::string& sql) {
  SQLite::Database db(path, SQLite::OPEN_READONLY, 5000);
  return db.execAndGet(sql).getInt64();
}

// Polls `condition` for up to two seconds.
template <class F>
bool eventually(F condition) {
  // 200 rounds of 10ms make the two seconds. A last check follows the loop, so a change during the
  // final sleep still counts.
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class FlushTaskTest : public ::testing::Test {
 protected:
  FlushTaskTest() {
    auto db = UsageDb::open(path_);
    EXPECT_TRUE(db.has_value());
    db_ = std::make_shared<LockedUsageDb>(std::move(*db));
  }

  // The default prune period of a million ticks keeps pruning out of tests that do not ask for it.
  // The final argument, 90, is the number of days kept.
  FlushHandle spawn(std::chrono::milliseconds interval, std::uint64_t prune_period = 1'000'000) {
    return spawn_flush_task(runtime_.executor(), runtime_.blocking_pool(), store_, db_, interval,
                            prune_period, 90);
  }

  void shutdown(FlushHandle& handle) { runtime_.block_on(handle.shutdown()); }

  testing::TempDir dir_;
  std::string path_ = dir_.file("usage.db");
  // With one blocking thread, database jobs run one after another.
  utils::async::Runtime runtime_{{.blocking_threads = 1}};
  std::shared_ptr<UsageStore> store_ =
      UsageStore::with_policy(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  SharedUsageDb db_;
};

TEST(PruneEvery, AboutOnceAnHour) {
  struct Case {
    std::uint64_t interval;
    std::uint64_t ticks;
  };
  // An hour's 3600 seconds divided by the interval, rounded down but at least 1: 10 gives 360,
  // while 7000 would give 0 and becomes 1. An interval of 0 counts as one second.
  const Case cases[] = {{0, 3600}, {1, 3600}, {10, 360}, {1800, 2},
                        {3600, 1}, {3601, 1}, {7200, 1}, {7000, 1}};
  for (const Case& c : cases) EXPECT_EQ(prune_every(c.interval), c.ticks) << c.interval;
}

TEST_F(FlushTaskTest, IdleTicksPostNoJobAndChangesAreWrittenAtTheNextTick) {
  FlushHandle handle = spawn(10ms);
  // Long enough for several ticks of 10ms, so a count of 0 shows that ticks passed without
  // posting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handle.jobs_posted(), 0u);

  store_->record("alice", "small", {200, 0, 50, 0}, 0, 0.1, {"USD", 0.0003, 0, 0.0003}, "d");
  EXPECT_TRUE(eventually([&] {
    return count_rows(path_, "SELECT count(*) FROM usage_user WHERE total_requests = 1") == 1;
  }));
  // Read after the row is visible, to be compared with a later reading once more ticks have gone
  // by.
  const std::uint64_t after_write = handle.jobs_posted();
  EXPECT_GE(after_write, 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handle.jobs_posted(), after_write);  // nothing changed since
  shutdown(handle);
}

TEST_F(FlushTaskTest, ShutdownWithAnEmptyStoreWritesNothing) {
  // At one hour no tick falls inside the test, so only the shutdown could write.
  FlushHandle handle = spawn(1h);
  shutdown(handle);
  EXPECT_EQ(handle.jobs_posted(), 0u);
  EXPECT_EQ(count_rows(path_, "SELECT count(*) FROM usage_user"), 0);
}

TEST_F(FlushTaskTest, ShutdownWritesEveryUserIncludingUnchangedOnes) {
  // "cy" exists because of a quota alone and is not marked as changed. An ordinary tick would pass
  // this user over.
  const std::vector<QuotaEntry> quotas = {{"cy", std::nullopt, 9999, std::nullopt}};
  apply_quotas(*store_, quotas);
  store_->record("alice", "small", {200, 0, 50, 0}, 0, 0, {"USD", 0.0003, 0, 0.0003}, "default");
  FlushHandle handle = spawn(1h);
  shutdown(handle);
  EXPECT_EQ(handle.jobs_posted(), 1u);
  SQLite::Database db(path_, SQLite::OPEN_READONLY);
  SQLite::Statement rows(db,
                         "SELECT user_id, total_requests, total_cost_micros, period_tokens "
                         "FROM usage_user ORDER BY user_id");
  std::vector<std::string> got;
  while (rows.executeStep()) {
    got.push_back(rows.getColumn(0).getString() + "|" + rows.getColumn(1).getString() + "|" +
                  rows.getColumn(2).getString() + "|" + rows.getColumn(3).getString());
  }
  // For Alice, 0.0003 dollars are 300 micros and 200 + 50 tokens make 250.
  EXPECT_EQ(got, (std::vector<std::string>{"alice|1|300|250", "cy|0|0|0"}));
}

TEST_F(FlushTaskTest, DroppedHandleStillWritesEveryone) {
  store_->record_error("bob", "validation_error");
  { FlushHandle handle = spawn(1h); }
  // Read at once, without polling: the handle's destructor must not return before the final write
  // is done.
  EXPECT_EQ(count_rows(path_, "SELECT count(*) FROM usage_user_error WHERE count = 1"), 1);
}

TEST_F(FlushTaskTest, FailedWriteReflagsUsersUntilTheDatabaseTakesThem) {
  {
    SQLite::Database other(path_, SQLite::OPEN_READWRITE);
    other.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON usage_user "
        "BEGIN SELECT RAISE(ABORT, 'not now'); END;");
  }
  plovrek::testing::LogCapture logs;
  FlushHandle handle = spawn(10ms);
  store_->record("alice", "small", {}, 0, 0, {}, "");
  // There is a single change in the store, so a second job can only come from the failed one
  // marking the user as changed again.
  EXPECT_TRUE(eventually([&] { return handle.jobs_posted() >= 2; }));
  EXPECT_TRUE(logs.contains("usage flush failed; users re-flagged for retry"));
  bool has_error_field = false;
  for (const auto& e : logs.events()) {
    if (e.message != "usage flush failed; users re-flagged for retry") continue;
    EXPECT_EQ(e.target, "plovrek::usage::flush");
    for (const auto& [key, value] : e.fields) {
      if (key == "error") has_error_field = value.find("not now") != std::string::npos;
    }
  }
  EXPECT_TRUE(has_error_field);

  // Brings Alice's total to 2. The row expected below therefore also includes the request whose
  // write was refused.
  store_->record("alice", "small", {}, 0, 0, {}, "");
  {
    // The task is still writing every few milliseconds, so this connection needs a timeout to get
    // its turn.
    SQLite::Database other(path_, SQLite::OPEN_READWRITE, 5000);
    other.exec("DROP TRIGGER refuse");
  }
  EXPECT_TRUE(eventually([&] {
    return count_rows(path_, "SELECT count(*) FROM usage_user WHERE total_requests = 2") == 1;
  }));
  shutdown(handle);
}

TEST_F(FlushTaskTest, PruneTicksRunWithoutChanges) {
  {
    SQLite::Database other(path_, SQLite::OPEN_READWRITE);
    // Day 5 is in January 1970, far outside the 90 days kept.
    other.exec("INSERT INTO usage_user_daily (user_id, day) VALUES ('old', 5)");
  }
  // Pruning is due every third tick. The store is empty, so no other reason exists to post a job.
  FlushHandle handle = spawn(10ms, 3);
  EXPECT_TRUE(
      eventually([&] { return count_rows(path_, "SELECT count(*) FROM usage_user_daily") == 0; }));
  EXPECT_GE(handle.jobs_posted(), 1u);
  shutdown(handle);
}

}  // namespace
}  // namespace plovrek::usage
