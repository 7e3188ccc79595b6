/*
 * Exercises a SQLite-backed store of per-user usage against real files and in-memory databases.
 * Data goes in as UserSnapshot values through flush_snapshots, lands in five tables, and is read
 * back either with raw SQL over the store's own connection or through load_all. Tests that need an
 * unusual starting file build it with a plain SQLite connection and close that before the store
 * opens it. One store at a time may hold a file, so a test that opens several either uses a fresh
 * directory or lets the earlier owner go first. Days are mostly relative to the current date,
 * because pruning and loading depend on the clock.
 */
#include "usage/db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/usage/temp_dir.hpp"

namespace plovrek::usage {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Day number of the current moment, read from the clock at each call, so expected rows are built
// from it instead of from a fixed date.
std::int64_t today() { return day_number(std::chrono::system_clock::now()); }

// Rows of a query as "a|b|c" lines, the way the sqlite3 shell prints them.
std::vector<std::string> rows(SQLite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  SQLite::Statement stmt(db, sql);
  while (stmt.executeStep()) {
    std::string line;
    for (int i = 0; i < stmt.getColumnCount(); ++i) {
      if (i > 0) line += '|';
      // SQLite converts numbers to text here, so an integer 600 and a real 1.25 appear as "600"
      // and "1.25" and whole rows can be compared as strings.
      line += stmt.getColumn(i).getString();
    }
    out.push_back(line);
  }
  return out;
}

// The number lives in the database file's header and reads 0 in a file where nobody has set it.
std::int64_t user_version(SQLite::Database& db) {
  return db.execAndGet("PRAGMA user_version").getInt64();
}

// Contents of the five tables as one list, each row prefixed with its table name. Sorting by the
// first two columns fixes the order, because SQLite promises none without ORDER BY. An empty
// result therefore means that not one of the tables holds a row.
std::vector<std::string> dump(UsageDb& db) {
  std::vector<std::string> out;
  for (const char* table : {"usage_user", "usage_user_model", "usage_user_route",
                            "usage_user_error", "usage_user_daily"}) {
    for (const std::string& row :
         rows(db.connection(), std::string("SELECT * FROM ") + table + " ORDER BY 1, 2")) {
      out.push_back(std::string(table) + ":" + row);
    }
  }
  return out;
}

// A snapshot whose figures agree with each other: the model's 400 input and 100 output tokens make
// the period's 500, and its cost of 600 is also the total, the period and the daily cost.
// previous_day keeps its default, so a flush of this value writes a single daily row.
UserSnapshot sample(const std::string& id) {
  UserSnapshot s;
  s.user_id = id;
  s.models = {{"small", 400, 100, 40, 0, 600, 1.25, 2}};
  s.route_matches = {{"default", 2}, {"code", 1}};
  s.route_savings = {{"code", 5}, {"code", 7}};  // the later entry wins
  s.errors = {{"validation_error", 1}};
  s.total_requests = 2;
  s.total_errors = 1;
  s.total_cost_micros = 600;
  s.total_savings_micros = 7;
  s.period_requests = 2;
  s.period_cost_micros = 600;
  s.period_tokens = 500;
  s.period_start = 1700000000;
  s.today = {today(), 2, 600, 7, 400, 100};
  return s;
}

class UsageDbTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because the ASSERT_ macros return without a value and cannot appear in a
  // function that returns one. The store is moved out to the caller, and its hold on the file
  // moves with it.
  UsageDb open_db() {
    auto db = UsageDb::open(path_);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
    return std::move(*db);
  }

  // Has to stay above path_: members are initialised in declaration order, and path_ calls
  // dir_.file().
  testing::TempDir dir_;
  std::string path_ = dir_.file("usage.db");
};

TEST_F(UsageDbTest, NewFileGetsTheSchemaPrivately) {
  UsageDb db = open_db();
  SQLite::Database& c = db.connection();
  EXPECT_EQ(user_version(c), 2);
  EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The order of the names matters as much as the names. dump() selects with *, and other tests
  // insert daily rows by position, so a moved column would shift their values.
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"usage_user",
       "user_id,total_requests,total_errors,total_cost_micros,total_savings_micros,"
       "period_requests,period_cost_micros,period_tokens,period_start,updated_at"},
      {"usage_user_model",
       "user_id,model,input_tokens,output_tokens,cached_input_tokens,cached_output_tokens,"
       "cost_micros,latency_sum_seconds,latency_count"},
      {"usage_user_route", "user_id,decision_name,match_count,savings_micros"},
      {"usage_user_error", "user_id,error_type,count"},
      {"usage_user_daily",
       "user_id,day,requests,cost_micros,savings_micros,input_tokens,output_tokens"},
  };
  for (const auto& [table, names] : columns) {
    EXPECT_EQ(rows(c, "SELECT group_concat(name) FROM pragma_table_info('" + table + "')"),
              std::vector<std::string>{names});
  }
  // Only the tables and the indexes their primary keys imply.
  EXPECT_EQ(rows(c,
                 "SELECT type, name FROM sqlite_master WHERE type != 'table' AND sql IS NOT "
                 "NULL"),
            std::vector<std::string>{});
  // Counts tables of every name, so an additional helper table would fail here even though the
  // column checks above pass.
  EXPECT_EQ(rows(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(rows(c, "SELECT name FROM pragma_table_info('usage_user') WHERE pk > 0"),
            std::vector<std::string>{"user_id"});
  // Sorting by pk shows the order inside the key. With user_id first and day second, the implied
  // index can serve a range of days for one user.
  EXPECT_EQ(rows(c,
                 "SELECT name FROM pragma_table_info('usage_user_daily') WHERE pk > 0 "
                 "ORDER BY pk"),
            (std::vector<std::string>{"user_id", "day"}));
}

// The upgrade has to add the savings column to a table that already holds rows, and raise the
// stored version from 1 to 2.
TEST_F(UsageDbTest, VersionOneGainsRouteSavings) {
  {
    // The inner scope closes this connection before the store opens the file.
    SQLite::Database old(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE usage_user_route (user_id TEXT NOT NULL, decision_name TEXT NOT NULL, "
        "match_count INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, decision_name));"
        "INSERT INTO usage_user_route VALUES ('alice', 'code', 4);"
        "PRAGMA user_version = 1;");
  }
  UsageDb db = open_db();
  EXPECT_EQ(user_version(db.connection()), 2);
  // The old row keeps its count of 4 and reads 0 for the column it did not have.
  EXPECT_EQ(rows(db.connection(), "SELECT * FROM usage_user_route"),
            std::vector<std::string>{"alice|code|4|0"});
}

// A file with a higher schema version must be rejected before anything is written to it, which the
// second half of the test checks from outside.
TEST_F(UsageDbTest, NewerVersionIsRefusedAndLeftAlone) {
  {
    SQLite::Database newer(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    newer.exec("PRAGMA user_version = 5;");
  }
  auto db = UsageDb::open(path_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(),
            "usage store database error: usage database schema version 5 is newer than "
            "supported version 2");
  // Opened read-only, so the inspection itself cannot create tables or change the header.
  SQLite::Database check(path_, SQLite::OPEN_READONLY);
  EXPECT_EQ(user_version(check), 5);
  EXPECT_EQ(rows(check, "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});
  // "delete" is SQLite's default journal mode. Had the store switched to WAL before checking the
  // version, the change would have stayed in the file and shown up here.
  EXPECT_EQ(check.execAndGet("PRAGMA journal_mode").getString(), "delete");
}

// user_version is a signed number, so a file can carry a value below zero. Such a file goes
// through table creation instead of being refused, and creation must cope with tables that already
// exist.
TEST_F(UsageDbTest, NegativeVersionRunsTheCreationText) {
  {
    SQLite::Database odd(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Only one of the five tables is present, with one row, so the test can tell creating the
    // missing tables from replacing the existing one.
    odd.exec(
        "CREATE TABLE usage_user (user_id TEXT PRIMARY KEY, total_requests INTEGER NOT "
        "NULL DEFAULT 0, total_errors INTEGER NOT NULL DEFAULT 0, total_cost_micros "
        "INTEGER NOT NULL DEFAULT 0, total_savings_micros INTEGER NOT NULL DEFAULT 0, "
        "period_requests INTEGER NOT NULL DEFAULT 0, period_cost_micros INTEGER NOT NULL "
        "DEFAULT 0, period_tokens INTEGER NOT NULL DEFAULT 0, period_start INTEGER NOT "
        "NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO usage_user (user_id, total_requests) VALUES ('kept', 3);"
        "PRAGMA user_version = -3;");
  }
  UsageDb db = open_db();
  EXPECT_EQ(user_version(db.connection()), 2);
  EXPECT_EQ(rows(db.connection(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"5"});
  // The row from before the open is still there, so usage_user was not dropped and made again.
  EXPECT_EQ(rows(db.connection(), "SELECT user_id, total_requests FROM usage_user"),
            std::vector<std::string>{"kept|3"});
}

TEST_F(UsageDbTest, PathWithNulFailsBeforeOpening) {
  // The explicit length of 8 keeps the NUL and the four letters after it. Without it the string
  // would end at the NUL and name an ordinary file called "bad".
  auto db = UsageDb::open(std::string("bad\0name", 8));
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().to_string(), StartsWith("usage store database error: "));
}

// Snapshots carry running totals, not increments, so writing the same one twice must leave the
// same rows as writing it once.
TEST_F(UsageDbTest, FlushReplacesValuesAndIsIdempotent) {
  UsageDb db = open_db();
  UserSnapshot s = sample("alice");
  ASSERT_TRUE(db.flush_snapshots(std::span(&s, 1), 1000));
  const std::vector<std::string> once = dump(db);
  ASSERT_TRUE(db.flush_snapshots(std::span(&s, 1), 1000));
  EXPECT_EQ(dump(db), once);
  // An empty batch succeeds and touches no row: updated_at stays at 1000 although 2000 is passed.
  ASSERT_TRUE(db.flush_snapshots({}, 2000));
  EXPECT_EQ(dump(db), once);

  const std::string day = std::to_string(today());
  // The last figure of the usage_user row is the time given to the flush. Route "code" appears
  // once with savings of 7, not 12, because its later entry replaces the 5. Route "default" has
  // matches but no savings entry and gets 0.
  EXPECT_EQ(once, (std::vector<std::string>{
                      "usage_user:alice|2|1|600|7|2|600|500|1700000000|1000",
                      "usage_user_model:alice|small|400|100|40|0|600|1.25|2",
                      "usage_user_route:alice|code|1|7",
                      "usage_user_route:alice|default|2|0",
                      "usage_user_error:alice|validation_error|1",
                      "usage_user_daily:alice|" + day + "|2|600|7|400|100",
                  }));

  // The stored total becomes 3, not 2 + 3 = 5, and updated_at follows the new flush time.
  s.total_requests = 3;
  ASSERT_TRUE(db.flush_snapshots(std::span(&s, 1), 3000));
  EXPECT_EQ(rows(db.connection(), "SELECT total_requests, updated_at FROM usage_user"),
            std::vector<std::string>{"3|3000"});
}

TEST_F(UsageDbTest, PreviousDayIsWrittenOnlyWhenItIsAnotherRealDay) {
  struct Case {
    std::int64_t previous_day;
    std::size_t daily_rows;
  };
  // -1 stands for no previous day and adds no row. A previous day equal to today shares the key of
  // today's row, so one row remains. Yesterday adds a second, and so does 0, which is a valid day
  // number and must not be taken for "unset".
  const Case cases[] = {{-1, 1}, {today(), 1}, {today() - 1, 2}, {0, 2}};
  for (const Case& c : cases) {
    // A fresh directory for each case, since rows from an earlier one would otherwise be counted
    // too.
    testing::TempDir dir;
    auto db = UsageDb::open(dir.file("u.db"));
    ASSERT_TRUE(db.has_value());
    UserSnapshot s = sample("u");
    s.previous_day = {c.previous_day, 9, 9, 9, 9, 9};
    ASSERT_TRUE(db->flush_snapshots(std::span(&s, 1), 1));
    EXPECT_EQ(rows(db->connection(), "SELECT count(*) FROM usage_user_daily"),
              std::vector<std::string>{std::to_string(c.daily_rows)})
        << c.previous_day;
  }
}

// SQLite integers are signed 64-bit, so unsigned counters are stored by bit pattern and converted
// back on load. The largest value, 2^64 - 1, is stored as -1, and 2^63 + 5 as
// -9223372036854775803. SQL that sums or compares such values sees the negative numbers.
TEST_F(UsageDbTest, UnsignedCountersKeepTheirBits) {
  UsageDb db = open_db();
  UserSnapshot s = sample("big");
  s.total_requests = std::numeric_limits<std::uint64_t>::max();
  s.models[0].latency_count = (std::uint64_t{1} << 63) + 5;
  ASSERT_TRUE(db.flush_snapshots(std::span(&s, 1), 1));
  EXPECT_EQ(rows(db.connection(), "SELECT total_requests FROM usage_user"),
            std::vector<std::string>{"-1"});
  auto loaded = db.load_all();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].total_requests, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*loaded)[0].models.at(0).latency_count, (std::uint64_t{1} << 63) + 5);
}

TEST_F(UsageDbTest, FailedFlushStoresNothing) {
  UsageDb db = open_db();
  // A trigger of another connection aborts the second user's row, after the first was written.
  {
    SQLite::Database other(path_, SQLite::OPEN_READWRITE);
    // A trigger is part of the schema in the file, so it also acts on inserts made through the
    // store's connection.
    other.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON usage_user WHEN NEW.user_id = 'second' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  }
  // The order matters: the accepted user comes first, so a row has already been written when the
  // second one fails.
  const std::vector<UserSnapshot> batch = {sample("first"), sample("second")};
  auto flushed = db.flush_snapshots(batch, 1);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_THAT(flushed.error().to_string(), HasSubstr("refused by test"));
  // RAISE(ABORT) undoes just the failing statement. The first user's row disappears only because
  // the flush puts the whole batch in one transaction and rolls it back.
  EXPECT_EQ(dump(db), std::vector<std::string>{});
  // The connection is usable again: no transaction was left open.
  UserSnapshot one = sample("first");
  EXPECT_TRUE(db.flush_snapshots(std::span(&one, 1), 1));
}

TEST_F(UsageDbTest, FlushMeetingALockPastTheBusyTimeoutFails) {
  UsageDb db = open_db();
  SQLite::Database other(path_, SQLite::OPEN_READWRITE);
  // Takes the write lock and keeps it, so the flush waits out its busy timeout and then gives up.
  // This makes the test as slow as that timeout.
  other.exec("BEGIN EXCLUSIVE");
  UserSnapshot s = sample("alice");
  auto flushed = db.flush_snapshots(std::span(&s, 1), 1);
  ASSERT_FALSE(flushed.has_value());
  // SQLite may report an extended code, whose low byte is the primary one, so the mask accepts any
  // variant of SQLITE_BUSY. A missing code becomes 0, which is SQLITE_OK, and fails the
  // comparison.
  EXPECT_EQ(flushed.error().sqlite_code().value_or(0) & 0xff, SQLITE_BUSY);
  other.exec("ROLLBACK");
  // Checked after the lock is released: the failed flush left nothing behind and nothing was
  // written late.
  EXPECT_EQ(dump(db), std::vector<std::string>{});
}

TEST_F(UsageDbTest, LoadAllRebuildsSnapshots) {
  UsageDb db = open_db();
  auto empty = db.load_all();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  UserSnapshot s = sample("alice");
  // Both days lie in the past, as after a restart following some idle days.
  s.today = {today() - 3, 1, 2, 3, 4, 5};
  s.previous_day = {today() - 4, 6, 6, 6, 6, 6};
  // A user with a usage_user row and no details at all, once the DELETE below has removed the
  // daily row.
  UserSnapshot plain = sample("bob");
  plain.models.clear();
  plain.route_matches.clear();
  plain.route_savings.clear();
  plain.errors.clear();
  const std::vector<UserSnapshot> batch = {s, plain};
  ASSERT_TRUE(db.flush_snapshots(batch, 1));
  // The orphan rows have no usage_user row. Loading must skip them, neither inventing a user nor
  // failing, which is why two snapshots are expected below and not three.
  db.connection().exec(
      "DELETE FROM usage_user_daily WHERE user_id = 'bob';"
      "INSERT INTO usage_user_model (user_id, model) VALUES ('orphan', 'm');"
      "INSERT INTO usage_user_route (user_id, decision_name) VALUES ('orphan', 'd');"
      "INSERT INTO usage_user_error (user_id, error_type) VALUES ('orphan', 'e');"
      "INSERT INTO usage_user_daily (user_id, day) VALUES ('orphan', 1);");

  auto loaded = db.load_all();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 2u);
  // Sorted here so that the test does not depend on the order in which load_all returns users. The
  // route lists below are sorted for the same reason.
  std::sort(loaded->begin(), loaded->end(),
            [](const UserSnapshot& a, const UserSnapshot& b) { return a.user_id < b.user_id; });
  const UserSnapshot& alice = (*loaded)[0];
  EXPECT_EQ(alice.user_id, "alice");
  EXPECT_EQ(alice.models, s.models);
  auto matches = alice.route_matches;
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"code", 1}, {"default", 2}}));
  auto savings = alice.route_savings;
  std::sort(savings.begin(), savings.end());
  // Matches and savings share one table row, so loading returns an entry in both lists for each
  // route. "default" comes back with savings of 0 although the original snapshot had no such
  // entry.
  EXPECT_EQ(savings,
            (std::vector<std::pair<std::string, std::int64_t>>{{"code", 7}, {"default", 0}}));
  EXPECT_EQ(alice.errors, s.errors);
  EXPECT_EQ(alice.total_requests, 2u);
  EXPECT_EQ(alice.period_start, 1700000000);
  EXPECT_EQ(alice.today, s.today);  // the latest row, although it is in the past
  // The row from four days ago exists in the table but is not restored: only the latest day is
  // loaded, and previous_day keeps its default.
  EXPECT_EQ(alice.previous_day, DailyCounters{});

  const UserSnapshot& bob = (*loaded)[1];
  // With no daily row to restore, loading supplies zero counters dated today.
  EXPECT_EQ(bob.today, DailyCounters{.day = today()});
  EXPECT_TRUE(bob.models.empty());
}

// SQLite lets a column hold values of other types than the declared one, so loading has to check
// the type of what it reads and report an error instead of converting silently.
TEST_F(UsageDbTest, LoadAllRefusesAValueOfTheWrongClass) {
  // Column affinity does not repair these values: 'many' is not a number and stays text in an
  // INTEGER column, and a blob such as x'61' is stored unchanged whatever the column declares.
  const char* faults[] = {
      "INSERT INTO usage_user (user_id) VALUES ('u'); UPDATE usage_user SET total_requests = "
      "NULL",
      "INSERT INTO usage_user (user_id, total_errors) VALUES ('u', 'many')",
      "INSERT INTO usage_user (user_id) VALUES (x'61')",  // a BLOB id
      "INSERT INTO usage_user (user_id) VALUES ('u'); INSERT INTO usage_user_model (user_id, "
      "model, latency_sum_seconds) VALUES ('u', 'm', x'00')",
  };
  for (const char* fault : faults) {
    testing::TempDir dir;
    auto db = UsageDb::open(dir.file("bad.db"));
    ASSERT_TRUE(db.has_value());
    // NOT NULL is declared, so the NULL has to arrive by a table rebuilt without it.
    if (std::string(fault).find("NULL") != std::string::npos) {
      db->connection().exec(
          "DROP TABLE usage_user; CREATE TABLE usage_user (user_id TEXT PRIMARY KEY, "
          "total_requests INTEGER, total_errors INTEGER DEFAULT 0, total_cost_micros INTEGER "
          "DEFAULT 0, total_savings_micros INTEGER DEFAULT 0, period_requests INTEGER DEFAULT "
          "0, period_cost_micros INTEGER DEFAULT 0, period_tokens INTEGER DEFAULT 0, "
          "period_start INTEGER DEFAULT 0, updated_at INTEGER DEFAULT 0)");
    }
    // exec runs several statements in a row, which the entries that first insert a user and then
    // damage a value rely on.
    db->connection().exec(fault);
    auto loaded = db->load_all();
    ASSERT_FALSE(loaded.has_value()) << fault;
    EXPECT_THAT(loaded.error().to_string(), StartsWith("usage store database error: "));
  }
  // An INTEGER in the REAL column is accepted.
  UsageDb db = open_db();
  db.connection().exec(
      "INSERT INTO usage_user (user_id) VALUES ('u'); INSERT INTO usage_user_model (user_id, "
      "model, latency_sum_seconds) VALUES ('u', 'm', 3)");
  auto loaded = db.load_all();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->at(0).models.at(0).latency_sum_seconds, 3.0);
}

TEST_F(UsageDbTest, RangeSumsAndEarliestDay) {
  UsageDb db = open_db();
  // The outer value tells success from failure and the inner one whether a row exists, so a user
  // without rows is a success holding an empty optional.
  auto none = db.earliest_daily("alice");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // SUM over no rows is NULL in SQL, but callers get zeros.
  EXPECT_EQ(*db.sum_daily_range("alice", 0, 1'000'000), DailyRangeTotals{});

  // Values go in by position: user, day, requests, cost, savings, input tokens, output tokens.
  // Bob's row shares day 105 with one of Alice's, so a sum that ignored the user would be noticed.
  db.connection().exec(
      "INSERT INTO usage_user_daily VALUES ('alice', 100, 1, 10, 1, 100, 50);"
      "INSERT INTO usage_user_daily VALUES ('alice', 105, 2, 20, 2, 200, 60);"
      "INSERT INTO usage_user_daily VALUES ('alice', 110, 4, 40, 4, 400, 70);"
      "INSERT INTO usage_user_daily VALUES ('bob', 105, 8, 80, 8, 800, 80);");
  EXPECT_EQ(db.earliest_daily("alice").value(), std::optional<std::int64_t>(100));
  // Both ends of the range count: days 100 and 105 give 1 + 2 = 3 requests, 10 + 20 = 30 cost and
  // 50 + 60 = 110 output tokens.
  EXPECT_EQ(*db.sum_daily_range("alice", 100, 105), (DailyRangeTotals{3, 30, 3, 300, 110}));
  EXPECT_EQ(*db.sum_daily_range("alice", 105, 110), (DailyRangeTotals{6, 60, 6, 600, 130}));
  // The range falls in the gap between two stored days. A reversed range, as in the next check, is
  // likewise an empty one and not an error.
  EXPECT_EQ(*db.sum_daily_range("alice", 106, 109), DailyRangeTotals{});
  EXPECT_EQ(*db.sum_daily_range("alice", 110, 100), DailyRangeTotals{});
  // Ids are bound, never spliced into the text.
  EXPECT_EQ(*db.sum_daily_range("alice' OR '1'='1", 0, 1000), DailyRangeTotals{});
}

TEST_F(UsageDbTest, PruneKeepsTheRetentionWindow) {
  UsageDb db = open_db();
  const std::int64_t d = today();
  SQLite::Statement insert(db.connection(),
                           "INSERT INTO usage_user_daily (user_id, day) VALUES ('u', ?1)");
  // The days on either side of the cutoff, d - 91 and d - 90, pin down the boundary, and d + 1
  // checks that a future day survives.
  for (std::int64_t day : {d - 200, d - 91, d - 90, d, d + 1}) {
    // A statement that has been executed must be reset before it accepts new bindings.
    insert.reset();
    insert.bind(1, day);
    insert.exec();
  }
  // Rows older than d - 90 go, which are d - 200 and d - 91. The day exactly 90 days back stays.
  EXPECT_EQ(*db.prune_daily(90), 2u);
  EXPECT_EQ(rows(db.connection(),
                 "SELECT day - " + std::to_string(d) + " FROM usage_user_daily ORDER BY day"),
            (std::vector<std::string>{"-90", "0", "1"}));
  // With a retention of 0 the cutoff is today itself, so of the three remaining rows just the one
  // at d - 90 is removed.
  EXPECT_EQ(*db.prune_daily(0), 1u);
}

// A wipe deletes rows but leaves tables and version in place, so the same connection can go on
// being used without another open.
TEST_F(UsageDbTest, WipeEmptiesTablesAndKeepsTheSchema) {
  UsageDb db = open_db();
  UserSnapshot s = sample("alice");
  ASSERT_TRUE(db.flush_snapshots(std::span(&s, 1), 1));
  ASSERT_TRUE(db.wipe());
  EXPECT_EQ(dump(db), std::vector<std::string>{});
  EXPECT_EQ(user_version(db.connection()), 2);
  EXPECT_EQ(rows(db.connection(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"5"});
  auto loaded = db.load_all();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
}

TEST_F(UsageDbTest, ASecondOpenOfTheSameFileIsRefusedUntilTheFirstCloses) {
  // Every spelling of the file reaches the same lock.
  const std::vector<std::string> spellings = {path_, "file:" + path_, "file://" + path_,
                                              "file:" + path_ + "?cache=private"};
  for (const std::string& spelling : spellings) {
    // Held in an optional so that the object can be destroyed in the middle of the loop body.
    std::optional<UsageDb> first = open_db();
    // The refusal applies inside one process too. A lock owned by the process as a whole, such as
    // a POSIX fcntl record lock, would not conflict with itself here.
    auto second = UsageDb::open(spelling);
    ASSERT_FALSE(second.has_value()) << spelling;
    EXPECT_THAT(second.error().to_string(),
                AllOf(StartsWith("usage store database error: usage database "),
                      HasSubstr("usage.db is in use by another plovrek process")))
        << spelling;

    // A moved database keeps the lock; destroying its last owner gives it back.
    UsageDb moved = std::move(*first);
    // Destroys the moved-from object, which must not release the lock that moved now owns.
    first.reset();
    EXPECT_FALSE(UsageDb::open(spelling).has_value()) << spelling;
    { UsageDb gone = std::move(moved); }
    // The temporary store is destroyed at the end of this statement, so the next spelling starts
    // with the file free.
    EXPECT_TRUE(UsageDb::open(spelling).has_value()) << spelling;
  }
}

TEST_F(UsageDbTest, TheLockFileIsPrivateAndReadersNeedNoLock) {
  UsageDb db = open_db();
  struct stat info {};
  // The lock is a separate file beside the database, named by appending ".lock" to its path.
  ASSERT_EQ(::stat((path_ + ".lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  UserSnapshot s = sample("alice");
  ASSERT_TRUE(db.flush_snapshots(std::span(&s, 1), 1));
  // A plain SQLite connection does not look at the lock file, so outside readers work while the
  // store is open. The lock only keeps a second UsageDb away.
  SQLite::Database reader(path_, SQLite::OPEN_READONLY);
  EXPECT_EQ(rows(reader, "SELECT user_id FROM usage_user"), std::vector<std::string>{"alice"});
}

TEST_F(UsageDbTest, ALockFileThatCannotBeOpenedFailsTheOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("u.db");
  // A folder where the lock file belongs: the lock cannot be opened.
  std::filesystem::create_directory(path + ".lock");
  auto db = UsageDb::open(path);
  // Failing to obtain the lock fails the whole open. The store does not carry on unlocked.
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().to_string(), HasSubstr("unable to open lock file"));
}

// An in-memory database is private to its connection, so two stores given the same name share no
// data and there is nothing to lock.
TEST(UsageDbMemory, InMemoryDatabasesTakeNoLock) {
  for (const std::string path : {":memory:", "", "file::memory:", "file:scratch?mode=memory"}) {
    auto first = UsageDb::open(path);
    ASSERT_TRUE(first.has_value()) << path << ": " << first.error().to_string();
    // Opened while first is still alive, which for a file on disk would be refused.
    auto second = UsageDb::open(path);
    EXPECT_TRUE(second.has_value()) << path << ": " << second.error().to_string();
  }
}

}  // namespace
}  // namespace plovrek::usage
