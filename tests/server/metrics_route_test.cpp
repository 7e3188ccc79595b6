/*
 * Checks the metrics route's normal answer, its answer to an encoding failure and its repair of
 * invalid UTF-8. The functions are called directly, the coroutine through block_on(), so no server
 * or socket takes part.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/registry.hpp"
#include "server/routes/metrics/handler.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/async/runtime.hpp"

namespace plovrek::server::routes::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsRoute, AnswersTheTextExposition) {
  plovrek::metrics::init_metrics();
  auto response = utils::async::block_on(handle_metrics());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "text/plain; version=0.0.4");
  const auto& body = std::get<std::string>(response.body);
  EXPECT_THAT(body, HasSubstr("plovrek_build_info{version=\"0.1.5\"} 1\n"));
  EXPECT_THAT(body, HasSubstr("# TYPE plovrek_active_connections gauge\n"));
}

TEST(MetricsRoute, FailureKeepsTheExpositionContentType) {
  plovrek::testing::LogCapture logs;
  // The reason must reach the log, while the body stays a fixed line that does not carry it.
  auto response = metrics_failure_response("out of memory");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.header("content-type"), "text/plain; version=0.0.4");
  EXPECT_EQ(std::get<std::string>(response.body), "# Error encoding metrics\n");
  EXPECT_TRUE(logs.contains("Failed to encode metrics: out of memory"));
}

TEST(MetricsRoute, InvalidUtf8IsReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // An unfinished but so far valid prefix gives one replacement, whereas in E0 80 AF the 80 may
  // not follow E0, so each byte is replaced by itself. The \xFF literal is split before the b
  // because a hex escape would take b as another digit.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},              // truncated sequence: one replacement
      {"\xE0\x80\xAF", r + r + r},  // overlong: every byte is its own subpart
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plovrek::server::routes::metrics
