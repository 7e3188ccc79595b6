/*
 * Decodes small documents and checks the records for the top-level defaults, persistence,
 * classifier and telemetry sections. Two kinds of default are kept apart. Optional fields stay
 * empty when nothing was written, and accessor functions supply the fallback; plain fields already
 * hold their default after decoding. Range checks play no part here, so a value such as a zero
 * flush interval decodes unchanged.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/parser.hpp"
#include "tests/config/load_support.hpp"

namespace plovrek::config::schema {
namespace {

using testing::parsed_config;

TEST(ConfigDefaultsRecord, AbsentKeysStayAbsentAndAccessorsApplyDefaults) {
  // An empty document, a key without a value, an explicit null and an empty mapping must all lead
  // to the same record.
  for (const char* text : {"", "defaults:", "defaults: ~", "defaults: {}"}) {
    const ConfigDefaults d = parsed_config(text).defaults;
    EXPECT_FALSE(d.request_timeout_ms.has_value()) << text;
    EXPECT_FALSE(d.include_cost_headers.has_value());
    EXPECT_FALSE(d.context_overflow.has_value());
    // This field isn't optional, so its default sits in the record and can't be told from a
    // written 0.1.
    EXPECT_DOUBLE_EQ(d.context_headroom_ratio, 0.1);
    EXPECT_EQ(request_timeout_ms(d), 30000u);
    EXPECT_EQ(model_cache_ttl_seconds(d), 3600u);
    EXPECT_EQ(embedding_cache_capacity(d), 1000u);
    EXPECT_EQ(model_cache_max_capacity(d), 1000u);
    EXPECT_TRUE(include_cost_headers(d));
    EXPECT_TRUE(stream_passthrough(d));
    EXPECT_FALSE(prefer_max_completion_tokens(d));
    EXPECT_FLOAT_EQ(cost_quality_tradeoff(d), 0.3f);
    EXPECT_EQ(context_overflow(d), ContextOverflowStrategy::TruncateMiddle);
  }
}

// The timeout of 30000 equals the accessor's fallback yet must be present in the optional, so that
// a written value can be told from an absent one. A zero ratio likewise stays zero instead of
// turning into 0.1.
TEST(ConfigDefaultsRecord, WrittenValuesAreKeptEvenWhenEqualToTheDefault) {
  const ConfigDefaults d = parsed_config(
                               "defaults:\n"
                               "  request_timeout_ms: 30000\n"
                               "  include_cost_headers: false\n"
                               "  cost_quality_tradeoff: 1\n"
                               "  context_headroom_ratio: 0\n"
                               "  context_overflow: rolling_window\n"
                               "  default_fallback_models: [a, b]\n"
                               "  max_inference_concurrency: 8\n")
                               .defaults;
  // Comparing an optional with a plain value also fails when the optional is empty, so presence is
  // checked too.
  EXPECT_EQ(d.request_timeout_ms, 30000u);
  EXPECT_EQ(d.include_cost_headers, false);
  EXPECT_FALSE(include_cost_headers(d));
  EXPECT_EQ(d.cost_quality_tradeoff, 1.0f);
  EXPECT_DOUBLE_EQ(d.context_headroom_ratio, 0.0);
  EXPECT_EQ(d.context_overflow, ContextOverflowStrategy::RollingWindow);
  EXPECT_EQ(d.default_fallback_models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.max_inference_concurrency, 8u);
}

// The YAML spelling uses underscores, while formatted and logged text uses the enumerator name.
TEST(ContextOverflowStrategyNames, SpellingsAndLogNames) {
  EXPECT_EQ(spelling(ContextOverflowStrategy::StopAtLimit), "stop_at_limit");
  EXPECT_EQ(fmt::format("{}", ContextOverflowStrategy::RollingWindow), "RollingWindow");
  EXPECT_EQ(log_name(ContextOverflowStrategy::TruncateMiddle), "TruncateMiddle");
}

TEST(PersistenceRecord, DefaultsWhenAbsentNullOrEmpty) {
  for (const char* text : {"", "persistence: ~", "persistence: {}"}) {
    // Turns the optional section into a usable record, filling in defaults when the section is
    // absent.
    const PersistenceConfig p = effective_persistence(parsed_config(text).persistence);
    EXPECT_FALSE(p.enabled) << text;
    EXPECT_EQ(p.path, "usage.db");
    EXPECT_EQ(p.flush_interval_seconds, 10u);
    EXPECT_EQ(p.quota_period, QuotaPeriod::Monthly);
    EXPECT_EQ(p.daily_retention_days, 90u);
    EXPECT_EQ(p.anonymous_quota, AnonymousQuotaPolicy::Exempt);
  }
  // A null section counts as absent, but an empty mapping is a section that is present with
  // default contents.
  EXPECT_FALSE(parsed_config("persistence: ~").persistence.has_value());
  EXPECT_TRUE(parsed_config("persistence: {}").persistence.has_value());
}

TEST(PersistenceRecord, WrittenKeys) {
  // The quota period is given as a tag on a null value, which selects the variant just as a plain
  // string would.
  const PersistenceConfig p =
      *parsed_config(
           "persistence: {enabled: true, path: /tmp/u.db, quota_period: !total ~, "
           "anonymous_quota: reject, daily_retention_days: 7, flush_interval_seconds: 0}")
           .persistence;
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.path, "/tmp/u.db");
  EXPECT_EQ(p.quota_period, QuotaPeriod::Total);
  EXPECT_EQ(p.anonymous_quota, AnonymousQuotaPolicy::Reject);
  EXPECT_EQ(p.daily_retention_days, 7u);
  EXPECT_EQ(p.flush_interval_seconds, 0u);
}

TEST(ServiceSections, ClassifierAndTelemetry) {
  const Config c = parsed_config(
      "telemetry: {metric_prefix: x}\n"
      "classifier: {category_model: {model_id: m, category_mapping_path: p.json, threshold: 1}}\n");
  EXPECT_EQ(c.telemetry->metric_prefix, "x");
  ASSERT_TRUE(c.classifier->category_model.has_value());
  EXPECT_FLOAT_EQ(c.classifier->category_model->threshold, 1.0f);
  // Without a written threshold the category model gets 0.6, stored in the field itself.
  const Config d =
      parsed_config("classifier: {category_model: {model_id: m, category_mapping_path: p}}");
  EXPECT_FLOAT_EQ(d.classifier->category_model->threshold, 0.6f);
  EXPECT_FALSE(parsed_config("classifier: {}").classifier->category_model.has_value());
}

}  // namespace
}  // namespace plovrek::config::schema
