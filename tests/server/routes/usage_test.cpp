/*
 * Tests the usage endpoint from the raw query string to the JSON answer. The first tests call
 * helpers directly: a query becomes a window or an error message, a day number becomes a date, and
 * a status becomes an error envelope. The fixture tests then run the handler coroutine without an
 * HTTP server, against a store that starts with two quotas and no database. Lifetime and period
 * windows are answered without the database, while day windows read its daily rows and are refused
 * until enable_db() has run.
 */
#include "server/routes/usage.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "usage/quota.hpp"
#include "utils/async/runtime.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::server::routes::usage {
namespace {

namespace store = plovrek::usage;
using ::testing::HasSubstr;

// Day numbers count from 1 for 0001-01-01, which puts 1970-01-01 at 719163 and 2024-02-29 at
// 738945. The parts must form a real date, because sys_days does not reject an impossible one.
std::int64_t day_of(int y, unsigned m, unsigned d) {
  return store::day_number(std::chrono::sys_days(std::chrono::year(y) / m / d));
}

// Text is matched as it stands in the query, without percent-decoding. A from or to takes
// precedence over window, and a missing one of the pair becomes today: with today at 2024-03-10,
// to=2024-03-10 gives a range of that single day.
TEST(ParseWindow, DecodesTheRawQuery) {
  const std::int64_t today = day_of(2024, 3, 10);
  struct Case {
    std::string query;
    UsageWindow window;
  };
  const Case cases[] = {
      {"", Lifetime{}},
      {"window=lifetime", Lifetime{}},
      {"window=period", Period{}},
      {"window=7d", LastDays{7}},
      {"window=30d", LastDays{30}},
      {"window=mtd", MonthToDate{}},
      {"&&window=7d&&", LastDays{7}},
      {"window=7d&window=period", Period{}},         // the last occurrence wins
      {"other=1&Window=7d&windowx=7d", Lifetime{}},  // names match exactly
      {"window=period&from=2024-01-01", Range{day_of(2024, 1, 1), today}},
      {"from=2024-03-01&to=2024-03-05", Range{day_of(2024, 3, 1), day_of(2024, 3, 5)}},
      {"from=%202024-01-01&from=2024-02-29", Range{day_of(2024, 2, 29), today}},
      {"to=2024-03-10", Range{today, today}},
      {"from= 2024-03-01\t", Range{day_of(2024, 3, 1), today}},  // trimmed
  };
  for (const Case& c : cases) {
    auto window = parse_window_at(c.query, today);
    ASSERT_TRUE(window.has_value()) << c.query << ": " << window.error();
    EXPECT_EQ(*window, c.window) << c.query;
  }
}

TEST(ParseWindow, RefusesWithTheMessageOfTheFirstFault) {
  const std::int64_t today = day_of(2024, 3, 10);
  struct Case {
    std::string query;
    std::string message;
  };
  // %37d would decode to 7d, but the raw text is what gets compared and quoted back. A bare window
  // counts as an empty value. A lone to=2024-03-09 fails because from defaults to today,
  // 2024-03-10, which is one day later.
  const Case cases[] = {
      {"window=7D", "unknown window '7D'; expected lifetime, period, 7d, 30d, mtd, or from/to"},
      {"window=%37d", "unknown window '%37d'; expected lifetime, period, 7d, 30d, mtd, or from/to"},
      {"window=", "unknown window ''; expected lifetime, period, 7d, 30d, mtd, or from/to"},
      {"window", "unknown window ''; expected lifetime, period, 7d, 30d, mtd, or from/to"},
      {"from=%202024-01-01", "invalid 'from' date '%202024-01-01', expected YYYY-MM-DD"},
      {"from=2023-02-29", "invalid 'from' date '2023-02-29', expected YYYY-MM-DD"},
      {"from=2024-01-01x", "invalid 'from' date '2024-01-01x', expected YYYY-MM-DD"},
      {"to=2024-1", "invalid 'to' date '2024-1', expected YYYY-MM-DD"},
      {"to=2024-03-09", "'from' date must not be after 'to' date"},
      {"from=2024-03-05&to=2024-03-01", "'from' date must not be after 'to' date"},
  };
  for (const Case& c : cases) {
    auto window = parse_window_at(c.query, today);
    ASSERT_FALSE(window.has_value()) << c.query;
    EXPECT_EQ(window.error(), c.message) << c.query;
  }
}

TEST(DayToDate, WritesCalendarDates) {
  EXPECT_EQ(day_to_date(719163), "1970-01-01");
  EXPECT_EQ(day_to_date(day_of(2024, 2, 29)), "2024-02-29");
  EXPECT_EQ(day_to_date(1), "0001-01-01");
  EXPECT_EQ(day_to_date(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(day_to_date(std::numeric_limits<std::int64_t>::min()), "");
}

// Bodies are compared as whole strings, so key order is part of what is checked: code before
// message before type. Of the two answers, only the 500 carries a code.
TEST(UsageErrorResponse, SortedEnvelopes) {
  http::Response bad = error_response(400, "nope");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(std::get<std::string>(bad.body),
            R"({"error":{"message":"nope","type":"invalid_request_error"}})");
  http::Response broken = error_response(500, "oops");
  EXPECT_EQ(std::get<std::string>(broken.body),
            R"({"error":{"code":"internal_error","message":"oops","type":"internal_error"}})");
  EXPECT_EQ(broken.header("content-type"), "application/json");
}

// Members are initialised in declaration order, which matters because state_ is built from store_
// and the address of pool_. They are destroyed in reverse, so the pool outlives the state that
// points to it.
class UsageRouteTest : public ::testing::Test {
 protected:
  UsageRouteTest() {
    char pattern[] = "/tmp/plovrek-usage-route-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The last field is the request limit: ben's 100 comes back as requests.limit, while cost and
    // tokens report a null limit. The limit of 5 for anonymous is there to show that it is
    // ignored.
    const std::vector<store::QuotaEntry> quotas = {{"ben", std::nullopt, std::nullopt, 100},
                                                   {"anonymous", std::nullopt, std::nullopt, 5}};
    store::apply_quotas(*store_, quotas);
  }
  ~UsageRouteTest() override { std::filesystem::remove_all(dir_); }

  // Opening the file in the fresh directory also creates the table that later tests write to or
  // drop. get() passes state_ on every call, so the database takes effect from the next request.
  void enable_db() {
    auto db = store::UsageDb::open(dir_ + "/usage.db");
    ASSERT_TRUE(db.has_value());
    state_.db = std::make_shared<store::LockedUsageDb>(std::move(*db));
  }

  http::Response get(const std::string& query, std::optional<std::string> user) {
    http::Request request;
    request.method = "GET";
    request.path = "/v1/usage";
    request.query = query;
    http::RequestContext context;
    if (user) context.user = middleware::auth::AuthenticatedUser{*user};
    return utils::async::block_on(handle_usage(state_, std::move(request), std::move(context)));
  }

  static std::string body(const http::Response& r) { return std::get<std::string>(r.body); }

  std::string dir_;
  std::shared_ptr<store::UsageStore> store_ = store::UsageStore::with_policy(
      store::QuotaPeriod::Monthly, store::AnonymousQuotaPolicy::Exempt);
  boost::asio::thread_pool pool_{1};
  UsageRouteState state_{store_, std::nullopt, &pool_};
};

// The outer object is left open, so a test can append either a closing brace or a quota member
// followed by the brace.
constexpr const char* kZeroUsage =
    R"({"usage":{"total_cost":0.0,"total_savings":0.0,"total_requests":0.0,)"
    R"("active_connections":0.0,"errors":0.0,"model_tokens":{},"model_costs":{},)"
    R"("model_latencies":{},"model_selections":{},"triggered_routes":{},"errors_by_type":{}})";

TEST_F(UsageRouteTest, LifetimeAnswersFromTheStore) {
  store_->record("alice", "small", {200, 0, 50, 0}, 0, 0.5, {"USD", 0.0003, 0, 0.0003}, "");
  http::Response r = get("", "alice");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-plovrek-usage-window"), "lifetime");
  EXPECT_FALSE(r.header("x-plovrek-usage-from").has_value());
  auto value = utils::json::parse(body(r));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["usage"]["total_requests"], 1.0);
  EXPECT_EQ((*value)["usage"]["model_tokens"]["small"]["input"], 200.0);
  EXPECT_FALSE(value->contains("quota"));  // alice has no limit

  // Known only by a quota: zeros followed by the quota of the current period.
  EXPECT_EQ(body(get("window=lifetime", "ben")),
            std::string(kZeroUsage) +
                R"(,"quota":{"period":"monthly","requests":{"limit":100.0,"used":0.0,)"
                R"("remaining":100.0},"cost":{"limit":null,"used":0.0,"remaining":null},)"
                R"("tokens":{"limit":null,"used":0.0,"remaining":null}}})");

  // Nobody: zeros, no quota, and still unknown afterwards.
  EXPECT_EQ(body(get("", "cleo")), std::string(kZeroUsage) + "}");
  EXPECT_FALSE(store_->quota_usage("cleo").has_value());
  // "anonymous" never gets a quota, whatever the tokens file said.
  EXPECT_EQ(body(get("", std::nullopt)), std::string(kZeroUsage) + "}");
}

TEST_F(UsageRouteTest, PeriodCarriesOnlyCostAndRequests) {
  store_->record("ben", "small", {200, 0, 50, 0}, 0.1, 0.5, {"USD", 0.0003, 0, 0.0003}, "d");
  http::Response r = get("window=period", "ben");
  EXPECT_EQ(r.header("x-plovrek-usage-window"), "period");
  auto value = utils::json::parse(body(r));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["usage"]["total_cost"], 0.0003);
  EXPECT_EQ((*value)["usage"]["total_requests"], 1.0);
  EXPECT_EQ((*value)["usage"]["total_savings"], 0.0);
  // The period view has no breakdown by model, so the tokens recorded above do not appear although
  // the request and its cost do.
  EXPECT_TRUE((*value)["usage"]["model_tokens"].empty());
  // The limit of 100 less the one recorded request.
  EXPECT_EQ((*value)["quota"]["requests"]["remaining"], 99.0);
  EXPECT_EQ(get("window=period", "nobody").status, 200u);
}

// The query is parsed before the handler looks for a database. A valid 30d is therefore refused
// for want of persistence, while a bad date such as 2024-02-30 gets its own message even with no
// database.
TEST_F(UsageRouteTest, DayWindowsNeedPersistenceButDatesAreCheckedFirst) {
  http::Response r = get("window=30d", std::nullopt);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body(r), R"({"error":{"message":"date-range usage requires persistence to be enabled",)"
                     R"("type":"invalid_request_error"}})");
  EXPECT_THAT(body(get("from=2024-02-30", std::nullopt)),
              HasSubstr("invalid 'from' date '2024-02-30'"));
  EXPECT_EQ(body(get("window=7D", "alice")),
            R"({"error":{"message":"unknown window '7D'; expected lifetime, period, 7d, 30d, )"
            R"(mtd, or from/to","type":"invalid_request_error"}})");
}

TEST_F(UsageRouteTest, RangesSumDailyRowsFromTheFirstRecordedDay) {
  enable_db();
  const std::int64_t today = store::day_number(std::chrono::system_clock::now());
  {
    SQLite::Database db(dir_ + "/usage.db", SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement insert(db,
                             "INSERT INTO usage_user_daily VALUES ('alice', ?1, ?2, ?3, 0, "
                             "?4, ?5)");
    auto row = [&](std::int64_t day, std::int64_t requests) {
      // SQLite refuses new bindings on a statement that has run until it is reset.
      insert.reset();
      insert.bind(1, day);
      insert.bind(2, requests);
      // Cost is stored in millionths: one request writes 300, which the answer reports as 0.0003.
      insert.bind(3, requests * 300);
      insert.bind(4, requests * 200);
      insert.bind(5, requests * 50);
      insert.exec();
    };
    // The seven-day window runs from today - 6 through today, so the row 12 days back falls
    // outside it and the row 2 days back counts, leaving 1 request.
    row(today - 12, 4);
    row(today - 2, 1);
  }

  http::Response week = get("window=7d", "alice");
  EXPECT_EQ(week.status, 200u);
  EXPECT_EQ(week.header("x-plovrek-usage-window"), "range");
  EXPECT_EQ(week.header("x-plovrek-usage-from"), day_to_date(today - 6));
  EXPECT_EQ(week.header("x-plovrek-usage-to"), day_to_date(today));
  auto value = utils::json::parse(body(week));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["usage"]["total_requests"], 1.0);
  EXPECT_EQ((*value)["usage"]["total_cost"], 0.0003);
  // A daily row names no model, so its tokens are reported under the single key all.
  EXPECT_EQ((*value)["usage"]["model_tokens"]["all"]["output"], 50.0);

  // The start is moved up to the first recorded day, today - 12. The end at today - 5 leaves out
  // the newer row, so 4 requests remain.
  http::Response clamped = get("from=2020-01-01&to=" + day_to_date(today - 5), "alice");
  EXPECT_EQ(clamped.header("x-plovrek-usage-from"), day_to_date(today - 12));
  value = utils::json::parse(body(clamped));
  EXPECT_EQ((*value)["usage"]["total_requests"], 4.0);

  // The range ends before anything was recorded, so once the start is moved it lies later than the
  // end. That is answered as zero usage with status 200, not as an error.
  http::Response before = get("from=2019-01-01&to=2019-06-30", "alice");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.header("x-plovrek-usage-from"), day_to_date(today - 12));
  EXPECT_EQ(before.header("x-plovrek-usage-to"), "2019-06-30");
  value = utils::json::parse(body(before));
  EXPECT_EQ((*value)["usage"]["total_requests"], 0.0);
  EXPECT_TRUE((*value)["usage"]["model_tokens"].empty());
}

TEST_F(UsageRouteTest, DatabaseErrorAnswers500) {
  enable_db();
  {
    SQLite::Database db(dir_ + "/usage.db", SQLite::OPEN_READWRITE, 5000);
    // The handler's own connection is already open, so the failure appears when the range is read
    // and not when the database is opened.
    db.exec("DROP TABLE usage_user_daily");
  }
  http::Response r = get("window=mtd", "alice");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(body(r),
            R"({"error":{"code":"internal_error","message":"failed to read usage range: usage )"
            R"(store database error: no such table: usage_user_daily","type":"internal_error"}})");
}

}  // namespace
}  // namespace plovrek::server::routes::usage
