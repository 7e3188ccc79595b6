/*
 * Tests the registry, the metric types and the text encoder on small metrics made for each test,
 * not on the process-wide ones. A create call gives either a metric or an error message; the
 * metric is registered with a local Registry, updated, and read back through gather and
 * encode_text. The Metric tests skip the registry and work on the storage itself, with several
 * threads and with repeated lookups. The last one lists definitions that create refuses.
 */
#include "metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"

namespace plovrek::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Supplies a fixed help text because create refuses an empty one; tests about the help string
// build MetricOpts themselves.
MetricOpts opts(std::string name, std::vector<std::string> labels = {},
                std::vector<double> buckets = {}) {
  return MetricOpts{std::move(name), "help text", std::move(labels), std::move(buckets)};
}

template <class... V>
std::array<std::string_view, sizeof...(V)> lv(V... v) {
  return {std::string_view(v)...};
}

TEST(Registry, RefusesSecondRegistrationOfAName) {
  Registry registry;
  auto a = CounterVec::create(opts("plovrek_a_total", {"x"}));
  // Kind and label names differ from the first metric, so the refusal can rest on the name alone.
  auto b = GaugeVec::create(opts("plovrek_a_total", {"y"}));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(registry.register_metric(*a));
  auto refused = registry.register_metric(*b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Duplicate metrics collector registration attempted");
  // Registering the same handle again is refused as well.
  EXPECT_FALSE(registry.register_metric(*a));
}

TEST(Registry, GathersFamiliesByNameAndLeavesOutEmptyLabelledFamilies) {
  Registry registry;
  auto zeta = CounterVec::create(opts("zeta_total", {"k"}));
  auto alpha = CounterVec::create(opts("alpha_total", {"k"}));
  auto empty = HistogramVec::create(opts("middle_seconds", {"k"}, {1.0}));
  auto level = Gauge::create(opts("level"));
  ASSERT_TRUE(zeta && alpha && empty && level);
  // The four have different types, so the vector's type is spelled out to turn their addresses
  // into pointers to the common base.
  for (const MetricHandle* h :
       std::vector<const MetricHandle*>{&*zeta, &*alpha, &*empty, &*level}) {
    ASSERT_TRUE(registry.register_metric(*h));
  }
  // Updated as b, a, c on purpose: the series must come out sorted by label value, not by first
  // use.
  zeta->inc(lv("b"));
  zeta->inc(lv("a"));
  zeta->inc_by(lv("c"), 2.5);
  alpha->inc(lv(""));

  auto families = registry.gather();
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  // The unlabelled gauge has its one series even though nothing set it.
  EXPECT_THAT(names, ElementsAre("alpha_total", "level", "zeta_total"));

  // zeta_total is third in name order although it was registered first.
  const auto& z = families[2];
  EXPECT_EQ(z.kind, MetricKind::Counter);
  ASSERT_EQ(z.series.size(), 3u);
  EXPECT_EQ(z.series[0].labels, (std::vector<LabelPair>{{"k", "a"}}));
  EXPECT_EQ(z.series[1].labels, (std::vector<LabelPair>{{"k", "b"}}));
  EXPECT_EQ(std::get<double>(z.series[2].value), 2.5);
}

TEST(Registry, HandlesShareStorageWithTheRegisteredCopy) {
  Registry registry;
  auto counter = CounterVec::create(opts("shared_total", {"k"}));
  ASSERT_TRUE(counter);
  // Copying a metric copies a handle, not its cells: the 3 added through the original shows both
  // in the registered copy and in gather.
  CounterVec copy = *counter;
  ASSERT_TRUE(registry.register_metric(copy));
  counter->inc_by(lv("v"), 3.0);
  auto families = registry.gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(std::get<double>(families[0].series[0].value), 3.0);
  EXPECT_EQ(copy.get(lv("v")), 3.0);
}

TEST(Exposition, EscapesLabelValuesAndHelp) {
  Registry registry;
  auto counter =
      CounterVec::create(MetricOpts{"esc_total", "back\\slash\nnew \"quoted\"", {"user_id"}, {}});
  ASSERT_TRUE(counter);
  ASSERT_TRUE(registry.register_metric(*counter));
  counter->inc(lv("a\"b\\c\n"));
  // Help text escapes backslash and newline but leaves quotes alone, while a label value, itself
  // enclosed in quotes, escapes those too.
  EXPECT_EQ(encode_text(registry.gather()),
            "# HELP esc_total back\\\\slash\\nnew \"quoted\"\n"
            "# TYPE esc_total counter\n"
            "esc_total{user_id=\"a\\\"b\\\\c\\n\"} 1\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithLeLast) {
  Registry registry;
  auto h = HistogramVec::create(opts("lat_seconds", {"model", "user_id"}, {0.00001, 0.5, 2.0}));
  ASSERT_TRUE(h);
  ASSERT_TRUE(registry.register_metric(*h));
  // Bounds are inclusive and counts cumulative: 0.000001 gives 1 at the first bound, 0.5 makes 2
  // at 0.5, then 0.7 and 1.9 make 4 at 2. 100 and NaN fit no finite bound and count under +Inf
  // alone, making 6. The NaN also turns the sum into NaN.
  for (double v : {0.000001, 0.5, 0.7, 1.9, 100.0, std::numeric_limits<double>::quiet_NaN()}) {
    h->observe(lv("m", "u"), v);
  }
  // A different user_id has its own sum, which the NaN in the other series must not reach.
  h->observe(lv("m", "v"), 0.0045);
  std::string text = encode_text(registry.gather());
  EXPECT_THAT(text, HasSubstr("# TYPE lat_seconds histogram\n"
                              "lat_seconds_bucket{model=\"m\",user_id=\"u\",le=\"0.00001\"} 1\n"
                              "lat_seconds_bucket{model=\"m\",user_id=\"u\",le=\"0.5\"} 2\n"
                              "lat_seconds_bucket{model=\"m\",user_id=\"u\",le=\"2\"} 4\n"
                              "lat_seconds_bucket{model=\"m\",user_id=\"u\",le=\"+Inf\"} 6\n"
                              "lat_seconds_sum{model=\"m\",user_id=\"u\"} NaN\n"
                              "lat_seconds_count{model=\"m\",user_id=\"u\"} 6\n"));
  EXPECT_THAT(text, HasSubstr("lat_seconds_sum{model=\"m\",user_id=\"v\"} 0.0045\n"));
}

TEST(Exposition, ValueText) {
  struct Case {
    double value;
    const char* text;
  };
  // Small and large values are written out in plain digits, as 0.00001 and 1e20 show, never with
  // an exponent. Comparing text also makes NaN testable, since NaN is not equal to itself.
  for (const Case& c : {Case{1.0, "1"}, Case{0.0, "0"}, Case{-1.0, "-1"}, Case{0.0045, "0.0045"},
                        Case{0.00001, "0.00001"}, Case{1e20, "100000000000000000000"},
                        Case{std::numeric_limits<double>::infinity(), "+Inf"},
                        Case{-std::numeric_limits<double>::infinity(), "-Inf"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(format_value(c.value), c.text) << c.text;
  }
}

TEST(Exposition, UnlabelledGaugeHasNoBraces) {
  Registry registry;
  auto g = Gauge::create(opts("plovrek_active_connections"));
  ASSERT_TRUE(g);
  ASSERT_TRUE(registry.register_metric(*g));
  g->add(-1.0);
  EXPECT_EQ(encode_text(registry.gather()),
            "# HELP plovrek_active_connections help text\n"
            "# TYPE plovrek_active_connections gauge\n"
            "plovrek_active_connections -1\n");
}

TEST(Metric, ConcurrentAdditionsAreNeverLost) {
  auto counter = CounterVec::create(opts("race_total", {"k"}));
  auto hist = HistogramVec::create(opts("race_seconds", {"k"}, {1.0}));
  ASSERT_TRUE(counter && hist);
  std::vector<std::thread> threads;
  // Eight threads with 10000 rounds each make 80000 additions to one cell. Half of that is the
  // histogram's sum, and since 0.5 is exact in binary, the order of the additions cannot change
  // it.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter->inc(lv("one"));
        hist->observe(lv("one"), 0.5);
      }
    });
  }
  // The threads hold references to counter and hist, so they must finish before the values are
  // read and before the two go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter->get(lv("one")), 80000.0);
  auto data = hist->get(lv("one"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->count, 80000u);
  EXPECT_EQ(data->sum, 40000.0);
}

// A thread remembers the series it used; a metric made after another was destroyed, perhaps at
// the same address, starts from its own empty series, and different labels never share a cell.
TEST(Metric, SeriesLookupsOfOneThreadNeverCrossMetricsOrLabels) {
  for (int round = 0; round < 3; ++round) {
    auto counter = CounterVec::create(opts("memo_total", {"k"}));
    ASSERT_TRUE(counter);
    // A series wrongly remembered from the previous round would show its old 150 here instead of
    // nothing.
    EXPECT_EQ(counter->get(lv("a")), std::nullopt);
    // Alternating labels make each lookup differ from the one before it; 300 rounds leave 150 for
    // each.
    for (int i = 0; i < 300; ++i) counter->inc(lv(i % 2 == 0 ? "a" : "b"));
    // Three hundred further values crowd the remembered ones, and adding 2 instead of 1 makes a
    // mix-up visible. With c_str() the view refers to the temporary string, which lives until the
    // statement ends.
    for (int i = 0; i < 300; ++i) counter->inc_by(lv(std::to_string(i).c_str()), 2.0);
    EXPECT_EQ(counter->get(lv("a")), 150.0);
    EXPECT_EQ(counter->get(lv("b")), 150.0);
    EXPECT_EQ(counter->get(lv("299")), 2.0);
  }
}

// The memo compares short values by loads from their ends: a value that differs from a remembered
// one in any single byte, at any length, is another series.
TEST(Metric, LabelsDifferingInOneByteAreDifferentSeries) {
  auto counter = CounterVec::create(opts("one_byte_total", {"k", "j"}));
  ASSERT_TRUE(counter);
  for (std::size_t length = 1; length <= 24; ++length) {
    const std::string base(length, 'a');
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = base;
      other[at] = 'b';
      // The first round creates the series and the second looks them up again, taking turns
      // between the two values so that each follows its near twin.
      for (int round = 0; round < 2; ++round) {
        counter->inc(lv(base.c_str(), "x"));
        counter->inc_by(lv(other.c_str(), "x"), 2.0);
      }
      // Two rounds of 2 make 4 for each variant, while the base gains 2 per position. At length 3,
      // baa, aba and aab hold 4 each and aaa ends at 2 * 3 = 6.
      EXPECT_EQ(counter->get(lv(other.c_str(), "x")), 4.0) << other;
    }
    EXPECT_EQ(counter->get(lv(base.c_str(), "x")), 2.0 * static_cast<double>(length)) << base;
  }
}

TEST(Metric, BuildValidatesDefinitions) {
  struct Case {
    MetricOpts opts;
    bool histogram;
    const char* error;
  };
  // Each row breaks one rule and is valid otherwise, so the expected message does not depend on
  // the order of the checks. The le row, for instance, has a usable bucket.
  const std::vector<Case> cases = {
      {opts("bad name"), false, "'bad name' is not a valid metric name"},
      {opts("9lives"), false, "'9lives' is not a valid metric name"},
      {opts(""), false, "'' is not a valid metric name"},
      {MetricOpts{"ok_total", "", {}, {}}, false, "empty help string"},
      {opts("ok_total", {"user-id"}), false, "'user-id' is not a valid label name"},
      {opts("ok_total", {"__reserved"}), false, "'__reserved' is not a valid label name"},
      {opts("ok_total", {"a", "a"}), false, "duplicate label name 'a'"},
      {opts("ok_seconds", {"le"}, {1.0}), true, "'le' is not allowed as a histogram label name"},
      {opts("ok_seconds", {}, {}), true, "histogram buckets are empty"},
      {opts("ok_seconds", {}, {1.0, std::numeric_limits<double>::infinity()}), true,
       "histogram bucket bounds must be finite"},
      {opts("ok_seconds", {}, {1.0, 1.0}), true,
       "histogram buckets must be in strictly increasing order"},
      {opts("ok_seconds", {}, {2.0, 1.0}), true,
       "histogram buckets must be in strictly increasing order"},
  };
  for (const auto& c : cases) {
    // error() is read without checking for success first, so the table may hold failing
    // definitions only. The flag picks the type, because bucket rules and the ban on le concern
    // histograms.
    std::string error = c.histogram ? HistogramVec::create(c.opts).error().message
                                    : CounterVec::create(c.opts).error().message;
    EXPECT_EQ(error, c.error);
  }
  // The accepted side of the same rules: a colon and later digits in a metric name, and a single
  // leading underscore in a label name, where two are refused.
  EXPECT_TRUE(CounterVec::create(opts("a:b_c9", {"_x", "y1"})));
  EXPECT_EQ(Gauge::create(opts("g", {"x"})).error().message,
            "a gauge without labels takes no label names");
}

}  // namespace
}  // namespace plovrek::metrics
