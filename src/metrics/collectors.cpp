/*
 * Turns the rows of the metric table into lazily built statics and a compile-time catalogue, and
 * holds the collectors that do more than one plain update. The first access to a static copies its
 * definition into MetricOpts, passes it to the handle's create and keeps the outcome, good or bad.
 * The catalogue reaches the same outcomes through a function pointer per row, so both routes share
 * one instance. The list of builds to fail is read during that first access and therefore has to
 * be set before it.
 */
#include "metrics/collectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <mutex>
#include <type_traits>

#include "utils/log.hpp"
#include "utils/version.hpp"
#include "utils/white_space.hpp"

namespace plovrek::metrics::collectors {

namespace {

namespace log = utils::log;

inline const log::Logger kLog{"plovrek::metrics::collectors"};

// Longest provider label kept, in bytes.
constexpr std::size_t kProviderLabelMax = 48;

// Guards the list below, because different statics may be built on different threads at the same
// time.
std::mutex g_fail_mutex;
std::vector<std::string> g_fail_builds;

bool build_should_fail(std::string_view static_name) {
  std::lock_guard lock(g_fail_mutex);
  return std::ranges::find(g_fail_builds, static_name) != g_fail_builds.end();
}

// Copies the static's views into owned options, which are then moved into the handle.
template <class Handle, std::size_t Labels>
MetricOutcome<Handle> build(const MetricStatic<Handle, Labels>& metric) {
  MetricOpts opts;
  opts.name = metric.name;
  opts.help = metric.help;
  opts.label_names.assign(metric.labels.begin(), metric.labels.end());
  opts.buckets.assign(metric.buckets.begin(), metric.buckets.end());
  // The spaces make the name invalid, so a forced failure takes the same validation path as a real
  // one.
  if (build_should_fail(metric.static_name)) opts.name.insert(0, "invalid name ");
  return Handle::create(std::move(opts));
}

// There is no final return: a handle type not listed here stops the constexpr catalogue from
// compiling instead of getting a wrong shape.
template <class Handle>
constexpr MetricShape shape_of() {
  if constexpr (std::same_as<Handle, CounterVec>) return MetricShape::CounterVec;
  if constexpr (std::same_as<Handle, GaugeVec>) return MetricShape::GaugeVec;
  if constexpr (std::same_as<Handle, HistogramVec>) return MetricShape::HistogramVec;
  if constexpr (std::same_as<Handle, Gauge>) return MetricShape::Gauge;
}

// Hides the handle type behind a base pointer. The pointers stay valid because the outcome lives
// in a function-local static.
template <const auto& Static>
StaticOutcome erase() {
  const auto& outcome = Static();
  if (outcome) return &*outcome;
  return std::unexpected(&outcome.error());
}

// The static is a template argument, not a function argument, so each row gets its own erase
// function and a plain function pointer is enough.
template <const auto& Static>
constexpr CatalogueRow catalogue_row() {
  using Handle = typename std::remove_cvref_t<decltype(Static)>::Handle;
  return {Static.static_name, Static.name,    shape_of<Handle>(), Static.help,
          Static.labels,      Static.buckets, &erase<Static>};
}

// Uses only the first column of a table row; the trailing comma separates the array elements.
#define PLOVREK_CATALOGUE_ROW(STATIC, ...) catalogue_row<STATIC>(),
constexpr auto kCatalogue =
    std::to_array<CatalogueRow>({PLOVREK_METRIC_TABLE(PLOVREK_CATALOGUE_ROW)});
#undef PLOVREK_CATALOGUE_ROW

// Holds views only, so the texts must outlive the call that uses the array. The order of the
// arguments must match the metric's label names, as only their number is checked later.
template <class... Views>
auto labels(Views... views) {
  return std::array<std::string_view, sizeof...(Views)>{std::string_view(views)...};
}

bool allowed_provider_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

// Each static's outcome, built on the first call.
#define PLOVREK_BUILD_STATIC(STATIC, Handle, ...)                           \
  const MetricOutcome<Handle>& built::STATIC() {                            \
    static const MetricOutcome<Handle> outcome = build(collectors::STATIC); \
    return outcome;                                                         \
  }
// Initialisation of a function-local static runs once even when threads race for it; the others
// wait and then see the same outcome.
PLOVREK_METRIC_TABLE(PLOVREK_BUILD_STATIC)
#undef PLOVREK_BUILD_STATIC

std::span<const CatalogueRow> catalogue() { return kCatalogue; }

void detail::warn_unbuilt(std::string_view static_name, std::string_view word,
                          const MetricError& error) {
  // Tested first so that a disabled level costs no formatting.
  if (!kLog.enabled(log::Level::Warn)) return;
  std::string message =
      word.empty() ? fmt::format("{} metric not initialized; skipping", static_name)
                   : fmt::format("{} metric not initialized; skipping {}", static_name, word);
  kLog.warn(std::move(message), {{"error", error.message}});
}

void reseed_requests_total(std::string_view user_id, double count) noexcept {
  // Also refuses NaN.
  if (!(count > 0.0)) return;
  // Reads the outcome directly instead of going through update, which is what keeps a failed build
  // silent here.
  const auto& metric = REQUESTS_TOTAL();
  if (!metric) return;
  // The values stand in the order method, status code, endpoint, user.
  metric->inc_by(labels("POST", "200", "/v1/chat/completions", user_id), count);
}

void increment_active_connections() noexcept {
  ACTIVE_CONNECTIONS.update("increment", [](const Gauge& m) { m.add(1.0); });
}

// May run on another thread than the matching increment. One thread's part then holds 1 and the
// other's -1, and the sum read is still 0.
void decrement_active_connections() noexcept {
  ACTIVE_CONNECTIONS.update("decrement", [](const Gauge& m) { m.add(-1.0); });
}

void observe_request_cost(std::string_view model, std::string_view user_id,
                          std::string_view currency, double routing_cost,
                          double total_cost) noexcept {
  REQUEST_COST_DOLLARS_TOTAL.update(
      "", [&](const CounterVec& m) { m.inc_by(labels(model, user_id, currency), total_cost); });
  REQUEST_COST_DOLLARS.update(
      "", [&](const HistogramVec& m) { m.observe(labels(model, user_id), total_cost); });
  ROUTING_COST_DOLLARS_TOTAL.update(
      "", [&](const CounterVec& m) { m.inc_by(labels(user_id, currency), routing_cost); });
}

void increment_tokens_total(std::string_view model, std::string_view user_id,
                            std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::uint32_t cached_prompt_tokens,
                            std::uint32_t cached_completion_tokens) noexcept {
  // A cached count above the total gives 0 instead of wrapping: 10 - 30 in 32 bits would count
  // 4294967276 tokens.
  auto saturating = [](std::uint32_t total, std::uint32_t cached) {
    return static_cast<double>(total > cached ? total - cached : 0);
  };
  // With 100 prompt tokens of which 30 are cached, "prompt" grows by 70 and "cached_prompt" by 30,
  // so the two series add up to the full prompt without counting a token twice.
  TOKENS_TOTAL.update("", [&](const CounterVec& m) {
    m.inc_by(labels(model, user_id, "prompt"), saturating(prompt_tokens, cached_prompt_tokens));
    m.inc_by(labels(model, user_id, "completion"),
             saturating(completion_tokens, cached_completion_tokens));
    m.inc_by(labels(model, user_id, "cached_prompt"), static_cast<double>(cached_prompt_tokens));
    m.inc_by(labels(model, user_id, "cached_completion"),
             static_cast<double>(cached_completion_tokens));
  });
  // Here the same request is observed as 100 prompt tokens, since the distribution is about
  // request size and not about caching.
  TOKENS_PER_REQUEST.update("", [&](const HistogramVec& m) {
    m.observe(labels(model, user_id, "prompt"), static_cast<double>(prompt_tokens));
    m.observe(labels(model, user_id, "completion"), static_cast<double>(completion_tokens));
  });
}

void set_build_info() noexcept {
  BUILD_INFO.update("set", [](const GaugeVec& m) { m.set(labels(utils::kVersion), 1.0); });
}

void increment_model_provider(std::string_view model, std::string_view provider) noexcept {
  // The provider text comes from upstream answers, so it is bounded before it can become a
  // label; this happens before the static is touched.
  std::string_view trimmed = utils::trim_white_space(provider);
  // The whole trimmed text is tested before it is cut, so a forbidden byte beyond the limit still
  // rejects the label.
  if (trimmed.empty() || !std::ranges::all_of(trimmed, allowed_provider_byte)) {
    kLog.debug("upstream provider label rejected as out of bounds; skipping increment",
               {{"model", std::string(model)}});
    return;
  }
  // Only ASCII got this far, so a cut at a byte position cannot split a character.
  std::string_view label = trimmed.substr(0, kProviderLabelMax);
  MODEL_PROVIDER_TOTAL.update("increment",
                              [&](const CounterVec& m) { m.inc(labels(model, label)); });
}

namespace testing {

// Replaces the earlier list rather than adding to it; an empty vector ends the forced failures for
// statics still to be built.
void fail_builds(std::vector<std::string> static_names) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_builds = std::move(static_names);
}

}  // namespace testing

}  // namespace plovrek::metrics::collectors
