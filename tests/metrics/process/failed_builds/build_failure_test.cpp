/*
 * Makes six chosen statics fail to build and follows the failure through registration, the
 * collectors and the text exposition. It is one test because the order matters: the failures must
 * be set up before init_metrics or a collector first reaches those statics, and the later blocks
 * rely on them having failed. Each block opens its own LogCapture, so its event counts start from
 * zero. Metrics outside the list must go on counting and being exposed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/collectors.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "tests/support/log_capture.hpp"

// Runs in a process of its own: the seam only affects statics that have not been built yet.
namespace plovrek::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using utils::log::Level;

TEST(MetricsBuildFailure, FailedStaticsWarnAndTheRestKeepsWorking) {
  // A rejected provider must not touch its static: the seam, set afterwards, still takes effect.
  {
    plovrek::testing::LogCapture cap;
    // The slash gets the label rejected, and the single Debug event is that rejection. Had the
    // collector fetched its static before checking the label, the metric would be built by now and
    // the MODEL_PROVIDER_TOTAL warnings below could not appear.
    collectors::increment_model_provider("m", "a/b");
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].level, Level::Debug);
  }
  // The list spans counters, gauges and histograms, and rows whose warnings are worded
  // differently.
  collectors::testing::fail_builds({"REQUESTS_TOTAL", "MODEL_PROVIDER_TOTAL", "BUILD_INFO",
                                    "MODEL_TPOT_SECONDS", "CLASSIFICATION_CONFIDENCE",
                                    "CACHE_ENTRIES"});

  {
    plovrek::testing::LogCapture cap;
    init_metrics();
    auto events = cap.events();
    // Matches by prefix because some warnings carry the error text after the fixed part. The
    // iterator points into the local events copy, which is why it is compared with that vector's
    // end.
    auto find = [&](std::string_view prefix) {
      return std::ranges::find_if(
          events, [&](const auto& e) { return std::string_view(e.message).starts_with(prefix); });
    };
    auto requests = find("REQUESTS_TOTAL metric not initialized; skipping registration");
    ASSERT_NE(requests, events.end());
    // The prefix search would also accept a message with the error appended, so the whole text is
    // compared: here the error travels in a field.
    EXPECT_EQ(requests->message, "REQUESTS_TOTAL metric not initialized; skipping registration");
    EXPECT_EQ(requests->level, Level::Warn);
    EXPECT_EQ(requests->target, "plovrek::metrics::registry");
    ASSERT_EQ(requests->fields.size(), 1u);
    EXPECT_EQ(requests->fields[0].first, "error");
    EXPECT_EQ(requests->fields[0].second,
              "'invalid name plovrek_requests_total' is not a valid metric name");

    auto provider = find("MODEL_PROVIDER_TOTAL metric not initialized; skipping registration");
    ASSERT_NE(provider, events.end());
    // This row reports the other way round: the error follows a colon in the message and the
    // fields stay empty.
    EXPECT_EQ(provider->message,
              "MODEL_PROVIDER_TOTAL metric not initialized; skipping registration: 'invalid name "
              "plovrek_model_provider_total' is not a valid metric name");
    EXPECT_TRUE(provider->fields.empty());
    EXPECT_NE(find("BUILD_INFO metric not initialized; skipping registration"), events.end());
    // set_build_info is skipped, so BUILD_INFO's collector warning never appears.
    EXPECT_EQ(find("BUILD_INFO metric not initialized; skipping set"), events.end());
    // Failed builds do not cut the registration short; its closing event is still logged.
    EXPECT_TRUE(cap.contains("Prometheus metrics registry initialized"));
  }

  {
    plovrek::testing::LogCapture cap;
    collectors::increment_requests_total("POST", "200", "/v1/chat/completions", "u");
    collectors::increment_requests_total("POST", "500", "/v1/chat/completions", "u");
    collectors::reseed_requests_total("u", 5.0);
    auto events = cap.events();
    // Warnings are not limited to one per static: init_metrics has already reported this failure,
    // and these three calls still yield two more.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
      EXPECT_EQ(e.level, Level::Warn);
      EXPECT_EQ(e.target, "plovrek::metrics::collectors");
      EXPECT_EQ(e.message, "REQUESTS_TOTAL metric not initialized; skipping increment");
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].first, "error");
    }
  }
  {
    plovrek::testing::LogCapture cap;
    // A valid label passes the check this time, so the call gets as far as the failed static.
    collectors::increment_model_provider("m", "acme");
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].message,
              "MODEL_PROVIDER_TOTAL metric not initialized; skipping increment");
    cap.clear();
    collectors::set_build_info();
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].message, "BUILD_INFO metric not initialized; skipping set");
    cap.clear();
    // Each kind of generated collector warns with its row's word, or with none.
    const std::pair<void (*)(), std::string_view> cases[] = {
        {[] { collectors::observe_model_tpot("m", 0.1); },
         "MODEL_TPOT_SECONDS metric not initialized; skipping"},
        {[] { collectors::observe_classification_confidence("c", "domain", "u", 0.5); },
         "CLASSIFICATION_CONFIDENCE metric not initialized; skipping observe"},
        {[] { collectors::set_cache_entries("semantic", 3.0); },
         "CACHE_ENTRIES metric not initialized; skipping set"},
    };
    for (const auto& [call, message] : cases) {
      // Clearing before each call makes the count of one belong to that call alone.
      cap.clear();
      call();
      ASSERT_EQ(cap.events().size(), 1u) << message;
      EXPECT_EQ(cap.events()[0].message, message);
      EXPECT_EQ(cap.events()[0].level, Level::Warn);
      EXPECT_EQ(cap.events()[0].target, "plovrek::metrics::collectors");
      ASSERT_EQ(cap.events()[0].fields.size(), 1u);
      EXPECT_EQ(cap.events()[0].fields[0].first, "error");
    }
    cap.clear();
    // Neither static is on the failure list, so both updates go through silently; their values are
    // looked for in the exposition below.
    collectors::increment_errors_total("model_error", "u");
    collectors::increment_active_connections();
    EXPECT_TRUE(cap.events().empty());
  }

  // Both updates were made after registration and still show, since the registry reads the live
  // series. A failed static was never registered, so not even its HELP line may appear.
  const std::string text = encode_text(REGISTRY().gather());
  EXPECT_THAT(text, Not(HasSubstr("plovrek_build_info")));
  EXPECT_THAT(text, Not(HasSubstr("plovrek_requests_total")));
  EXPECT_THAT(text,
              HasSubstr("plovrek_errors_total{error_type=\"model_error\",user_id=\"u\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("plovrek_active_connections 1\n"));
}

}  // namespace
}  // namespace plovrek::metrics
