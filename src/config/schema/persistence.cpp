/*
 * Decodes the `persistence` section, supplies a complete record when there is none, and turns the
 * section's two enums back into their written names. The decoder and the `spelling` functions
 * share the same tables, so a name printed here is one that the decoder accepts.
 */
#include "config/schema/persistence.hpp"

namespace plovrek::config::schema {

using namespace decode;

// The period's number indexes the table: Monthly is 2 and gives "monthly", so reordering the enum
// alone would shift the names.
std::string_view spelling(QuotaPeriod period) {
  return kQuotaPeriodSpellings[static_cast<std::size_t>(period)];
}

std::string_view spelling(AnonymousQuotaPolicy policy) {
  return kAnonymousQuotaSpellings[static_cast<std::size_t>(policy)];
}

// Returns a copy; the fallback record has `enabled` false, so an absent section leaves persistence
// off.
PersistenceConfig effective_persistence(const std::optional<PersistenceConfig>& section) {
  return section.value_or(PersistenceConfig{});
}

Decoded<PersistenceConfig> decode_persistence_config(const YamlValue& node,
                                                     const Context& context) {
  using P = PersistenceConfig;
  static const RecordDecoder<P> decoder = [] {
    RecordDecoder<P> d("PersistenceConfig");
    d.with_default<bool>("enabled", &P::enabled, read_bool)
        .with_default<std::string>("path", &P::path, read_string)
        .with_default<std::uint64_t>("flush_interval_seconds", &P::flush_interval_seconds, read_u64)
        .with_default<QuotaPeriod>("quota_period", &P::quota_period,
                                   enum_reader<QuotaPeriod>(kQuotaPeriodSpellings))
        .with_default<std::uint32_t>("daily_retention_days", &P::daily_retention_days, read_u32)
        .with_default<AnonymousQuotaPolicy>(
            "anonymous_quota", &P::anonymous_quota,
            enum_reader<AnonymousQuotaPolicy>(kAnonymousQuotaSpellings));
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
