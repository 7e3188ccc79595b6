/*
 * Follows the metrics through one process: updates before registration, a first init_metrics, and
 * a second one that is refused for every row. The steps share the process-wide statics and
 * REGISTRY and build on each other, so they form a single test in a fixed order. The text gathered
 * after the first round is kept and must come out the same after the second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "tests/support/log_capture.hpp"

// Runs in a process of its own: it depends on the statics starting unbuilt.
namespace plovrek::metrics {
namespace {

using ::testing::HasSubstr;
using utils::log::Level;

// More severe levels compare lower, so <= keeps warnings and anything worse. The order of events
// is preserved, which the comparison by index with the catalogue needs.
std::vector<utils::log::Event> at_least_warn(const std::vector<utils::log::Event>& events) {
  std::vector<utils::log::Event> out;
  for (const auto& e : events) {
    if (e.level <= Level::Warn) out.push_back(e);
  }
  return out;
}

TEST(MetricsLifecycle, RegistrationKeepsEarlierUpdatesAndRefusesASecondRound) {
  // A collector before registration builds and updates its metric, unseen by any gather.
  collectors::decrement_active_connections();
  collectors::increment_errors_total("validation_error", "early-user");
  EXPECT_EQ(collectors::ACTIVE_CONNECTIONS()->get(), -1.0);
  EXPECT_TRUE(REGISTRY().gather().empty());

  {
    plovrek::testing::LogCapture cap;
    init_metrics();
    auto events = cap.events();
    EXPECT_TRUE(at_least_warn(events).empty());
    int infos = 0;
    for (const auto& e : events) {
      if (e.level == Level::Info) {
        ++infos;
        EXPECT_EQ(e.message, "Prometheus metrics registry initialized");
        EXPECT_EQ(e.target, "plovrek::metrics::registry");
      }
    }
    EXPECT_EQ(infos, 1);
  }

  const std::string first = encode_text(REGISTRY().gather());
  // The leading newline ties the match to the start of a line.
  EXPECT_THAT(first, HasSubstr("\nplovrek_build_info{version=\"0.1.5\"} 1\n"));
  EXPECT_THAT(first, HasSubstr("\nplovrek_active_connections -1\n"));
  EXPECT_THAT(first, HasSubstr("\nplovrek_errors_total{error_type=\"validation_error\","
                               "user_id=\"early-user\"} 1\n"));
  // The three are build info, set during init_metrics, the unlabelled gauge, and the errors
  // counter updated early. Labelled metrics without a series are left out.
  EXPECT_EQ(REGISTRY().gather().size(), 3u);

  plovrek::testing::LogCapture cap;
  init_metrics();
  auto warnings = at_least_warn(cap.events());
  auto rows = collectors::catalogue();
  // One refusal per row, in catalogue order, so index i pairs a warning with its row. The
  // assertion guards that indexing.
  ASSERT_EQ(warnings.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(warnings[i].level, Level::Warn);
    EXPECT_EQ(warnings[i].target, "plovrek::metrics::registry");
    EXPECT_EQ(warnings[i].message,
              "Failed to register " + std::string(rows[i].static_name) +
                  " metric: Duplicate metrics collector registration attempted");
    EXPECT_TRUE(warnings[i].fields.empty());
  }
  EXPECT_EQ(warnings.front().message,
            "Failed to register REQUESTS_TOTAL metric: Duplicate metrics collector registration "
            "attempted");
  EXPECT_TRUE(cap.contains("Prometheus metrics registry initialized"));
  // The refused round neither drops a series nor adds a second copy of a family.
  EXPECT_EQ(encode_text(REGISTRY().gather()), first);
}

}  // namespace
}  // namespace plovrek::metrics
