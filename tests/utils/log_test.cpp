/*
 * Checks how log filters decide and how events turn into text. Filter strings are parsed and
 * queried with a level and a target, while events with fixed times are formatted and compared
 * exactly, with and without terminal styling. The last test logs through a real logger into the
 * capture helper.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace plovrek::utils::log {
namespace {

TEST(LogFilter, LongestPrefixWinsAndBareLevelIsDefault) {
  // The decision engine target matches both plovrek and plovrek::routing, and the longer prefix
  // lets Trace through. The cli target matches just plovrek, which stops at Info, and hyper
  // matches neither and falls back to warn.
  auto f = Filter::parse("warn,plovrek=info,plovrek::routing=trace");
  EXPECT_TRUE(f.allows(Level::Trace, "plovrek::routing::decision_engine"));
  EXPECT_TRUE(f.allows(Level::Info, "plovrek::cli"));
  EXPECT_FALSE(f.allows(Level::Debug, "plovrek::cli"));
  EXPECT_TRUE(f.allows(Level::Warn, "hyper"));
  EXPECT_FALSE(f.allows(Level::Info, "hyper"));
}

TEST(LogFilter, BadDirectivesAreSkippedAndOffDisables) {
  // Of the four directives, the one with an unknown level and the one with an empty target are
  // dropped, without making the rest of the string invalid.
  auto f = Filter::parse("info,plovrek=loud,=debug,plovrek::server=off");
  EXPECT_TRUE(f.allows(Level::Info, "plovrek::cli"));  // bad level for plovrek skipped
  EXPECT_FALSE(f.allows(Level::Error, "plovrek::server::app"));
  EXPECT_FALSE(Filter::parse("off").allows(Level::Error, "plovrek"));
  // The empty filter is a filter too: only errors pass.
  EXPECT_TRUE(Filter::parse("").allows(Level::Error, "plovrek"));
  EXPECT_FALSE(Filter::parse("").allows(Level::Warn, "plovrek"));
}

TEST(LogLine, PlainAndStyled) {
  Event e{std::chrono::system_clock::time_point{},
          Level::Warn,
          "plovrek::x",
          "hello",
          {{"user_id", "u1"}}};
  std::string plain = format_line(e, false);
  // The level is right-aligned to five characters, so WARN is preceded by two spaces and ERROR by
  // one.
  EXPECT_EQ(plain, "1970-01-01T00:00:00.000000Z  WARN hello user_id=u1");
  EXPECT_EQ(plain.find("plovrek::x"), std::string::npos);  // the target is not shown
  EXPECT_NE(format_line(e, true).find("\x1b["), std::string::npos);
}

TEST(LogLine, ExactTextAcrossSeconds) {
  using namespace std::chrono;
  // The cases run in order: the epoch, this time, 7 microseconds later in the same second, the
  // epoch again, then one second later. Date text carried over wrongly between seconds would
  // therefore show.
  const system_clock::time_point later = sys_seconds{seconds{1700000000}} + microseconds{123456};
  struct Case {
    system_clock::time_point time;
    Level level;
    bool ansi;
    const char* line;
  } cases[] = {
      {{}, Level::Warn, false, "1970-01-01T00:00:00.000000Z  WARN hello user_id=u1 n=2"},
      {later, Level::Info, false, "2023-11-14T22:13:20.123456Z  INFO hello user_id=u1 n=2"},
      {later + microseconds{7}, Level::Error, false,
       "2023-11-14T22:13:20.123463Z ERROR hello user_id=u1 n=2"},
      {{},
       Level::Warn,
       true,
       "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m hello "
       "\x1b[3muser_id\x1b[0m=u1 \x1b[3mn\x1b[0m=2"},
      {later + seconds{1}, Level::Debug, true,
       "\x1b[2m2023-11-14T22:13:21.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m hello "
       "\x1b[3muser_id\x1b[0m=u1 \x1b[3mn\x1b[0m=2"},
  };
  for (const auto& c : cases) {
    Event e{c.time, c.level, "plovrek::x", "hello", {{"user_id", "u1"}, {"n", "2"}}};
    EXPECT_EQ(format_line(e, c.ansi), c.line);
  }
}

TEST(LogCaptureHelper, SeesEventsWhateverTheFilter) {
  plovrek::testing::LogCapture cap;
  const Logger log{"plovrek::test"};
  log.trace("deep detail", {{"k", "v"}});
  // A fatal check, because calling front on an empty list below would be undefined.
  ASSERT_TRUE(cap.contains("deep detail"));
  EXPECT_EQ(cap.events().front().target, "plovrek::test");
  EXPECT_EQ(cap.events().front().fields.front().second, "v");
}

}  // namespace
}  // namespace plovrek::utils::log
