/*
 * Prepares the figures and header text that a dashboard draws, either from this process's metrics
 * or from usage fetched from a server. For a local source, refresh() replaces `snapshot` with a
 * new reading of the registry. A remote source keeps its fetched figures unchanged and
 * recompute_remote_snapshot() derives `snapshot` from them, so it has to run after those figures
 * or the baseline change. A reset takes a new baseline and leaves the counters themselves
 * untouched.
 */
#include "tui/app.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/redact_url.hpp"

namespace plovrek::tui {

namespace {

// A value of 3 against a baseline of 10 gives 0, not -7, so a counter that has started over never
// shows as a negative figure.
double floored_difference(double value, double baseline) {
  double d = value - baseline;
  return d > 0.0 ? d : 0.0;  // a NaN difference also becomes 0
}

// An empty value passes, since all_of holds for no characters. ESC (0x1B), line breaks and bytes
// from 0x80 up fail, which keeps terminal control sequences out of the header line that shows the
// range.
bool printable_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace

std::string RemoteSource::url() const {
  // Only the view shrinks; `endpoint` keeps its slashes. With "base//" and window 2 the result is
  // "base/v1/usage?window=7d".
  std::string_view base = endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/v1/usage?window={}", base, kUsageWindows[window].query);
}

std::optional<DateRange> range_from_headers(std::optional<std::string_view> from,
                                            std::optional<std::string_view> to) {
  if (!from || !to || !printable_header_value(*from) || !printable_header_value(*to)) {
    return std::nullopt;
  }
  return DateRange{std::string(*from), std::string(*to)};
}

std::unordered_map<std::string, double> subtract_map(
    const std::unordered_map<std::string, double>& current,
    const std::unordered_map<std::string, double>& baseline) {
  std::unordered_map<std::string, double> out = current;
  for (auto& [key, value] : out) {
    if (auto it = baseline.find(key); it != baseline.end()) {
      value = floored_difference(value, it->second);
    }
  }
  return out;
}

TuiApp TuiApp::create(std::vector<std::string> model_names, std::vector<std::string> decision_names,
                      std::string server_label, LocalSource local) {
  TuiApp app;
  app.source = local;
  app.model_names = std::move(model_names);
  app.decision_names = std::move(decision_names);
  app.server_label = std::move(server_label);
  app.started_at = std::chrono::steady_clock::now();
  app.log_state = make_dashboard_log_state();
  return app;
}

TuiApp TuiApp::create_remote(boost::asio::any_io_executor executor, std::string endpoint,
                             utils::Secret token) {
  TuiApp app;
  RemoteSource remote;
  remote.client = std::make_shared<models::http_client::HttpClient>(std::move(executor));
  remote.endpoint = std::move(endpoint);
  remote.token = std::move(token);
  app.source = std::move(remote);
  app.started_at = std::chrono::steady_clock::now();
  app.log_state = make_dashboard_log_state();
  // Needs `source` to hold the remote already: with the default local source it would return early
  // and leave the label empty.
  app.sync_remote_header();
  return app;
}

// The pointer leads into `source`, so it must not be kept across a change of the quota or the
// source.
const QuotaReport* TuiApp::quota() const {
  const RemoteSource* r = remote();
  return r != nullptr && r->quota ? &*r->quota : nullptr;
}

void TuiApp::refresh() {
  const auto* local = std::get_if<LocalSource>(&source);
  if (local == nullptr) return;
  const metrics::Registry& registry =
      local->registry != nullptr ? *local->registry : metrics::REGISTRY();
  snapshot = metrics_reader::gather_snapshot(registry, reset_baseline);
  // Has to follow the assignment above, which replaces the whole snapshot. try_emplace fills only
  // missing names and leaves measured values alone.
  for (const auto& name : model_names) snapshot.model_costs.try_emplace(name, 0.0);
  for (const auto& name : decision_names) snapshot.triggered_routes.try_emplace(name, 0.0);
}

void TuiApp::reset() {
  started_at = std::chrono::steady_clock::now();
  if (const auto* local = std::get_if<LocalSource>(&source)) {
    const metrics::Registry& registry =
        local->registry != nullptr ? *local->registry : metrics::REGISTRY();
    // The baseline comes first because refresh() subtracts it; the figures then drop to 0 at once.
    reset_baseline = metrics_reader::gather_raw_counters(registry);
    refresh();
    return;
  }
  RemoteSource& r = *remote();
  // Takes the figures as fetched, not the net ones on display. With 120 fetched over a baseline of
  // 100, 20 is shown; after the reset the baseline is 120, and a later fetch of 125 shows 5.
  r.baseline = r.snapshot;
  recompute_remote_snapshot();
}

void TuiApp::next_window() {
  if (RemoteSource* r = remote()) {
    r->window = static_cast<std::uint8_t>((r->window + 1) % kUsageWindows.size());
    // Totals of different windows are not comparable, so the old baseline would subtract unrelated
    // amounts.
    r->baseline.reset();
  }
  sync_remote_header();
}

void TuiApp::sync_remote_header() {
  const RemoteSource* r = remote();
  if (r == nullptr) return;
  // The endpoint as given, except that a password written into it is never shown.
  std::string label = fmt::format("{} \u00b7 window: {}", utils::redact_url_userinfo(r->endpoint),
                                  kUsageWindows[r->window].label);
  if (r->range) label += fmt::format(" ({}..{})", r->range->first, r->range->second);
  if (r->error) label += fmt::format(" \u00b7 error: {}", *r->error);
  server_label = std::move(label);
}

void TuiApp::recompute_remote_snapshot() {
  const RemoteSource* r = remote();
  if (r == nullptr) return;
  // Works on a copy so that repeated calls subtract from the fetched figures and not from an
  // earlier result. Fields not named below pass through as sent.
  MetricsSnapshot s = r->snapshot;
  if (r->baseline) {
    const MetricsSnapshot& b = *r->baseline;
    s.total_cost = floored_difference(s.total_cost, b.total_cost);
    s.total_savings = floored_difference(s.total_savings, b.total_savings);
    s.total_requests = floored_difference(s.total_requests, b.total_requests);
    s.errors = floored_difference(s.errors, b.errors);
    s.model_costs = subtract_map(s.model_costs, b.model_costs);
    s.model_selections = subtract_map(s.model_selections, b.model_selections);
    s.triggered_routes = subtract_map(s.triggered_routes, b.triggered_routes);
    s.errors_by_type = subtract_map(s.errors_by_type, b.errors_by_type);
    for (auto& [model, tokens] : s.model_tokens) {
      if (auto it = b.model_tokens.find(model); it != b.model_tokens.end()) {
        tokens.input = floored_difference(tokens.input, it->second.input);
        tokens.output = floored_difference(tokens.output, it->second.output);
      }
    }
  }
  snapshot = std::move(s);
}

}  // namespace plovrek::tui
