#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "metrics/registry.hpp"
#include "metrics/snapshot.hpp"
#include "models/http_client/http_client.hpp"
#include "tui/log_panel_state.hpp"
#include "tui/metrics_reader.hpp"
#include "utils/secret.hpp"

namespace plovrek::tui {

using metrics::snapshot::MetricsSnapshot;
using metrics::snapshot::QuotaReport;
using metrics::snapshot::UsageResponse;

// The usage windows a remote dashboard cycles through: the query value sent to the server and
// the label shown in the header.
struct UsageWindow {
  std::string_view query;
  std::string_view label;
};
inline constexpr std::array<UsageWindow, 5> kUsageWindows = {{{"lifetime", "lifetime"},
                                                              {"period", "current period"},
                                                              {"7d", "last 7d"},
                                                              {"30d", "last 30d"},
                                                              {"mtd", "month-to-date"}}};

// How long one remote fetch may take in all, connecting included.
inline constexpr std::chrono::milliseconds kFetchTimeout{5000};

using DateRange = std::pair<std::string, std::string>;  // (from, to) as the server sent them

struct FetchSuccess {
  UsageResponse response;
  std::optional<DateRange> range;
};
// Failure: "request failed: ...", "server returned HTTP N" or "invalid response: ...".
using FetchResult = std::expected<FetchSuccess, std::string>;

// Figures from the metrics registry of this process.
struct LocalSource {
  // The registry read; null reads the process-wide REGISTRY().
  const metrics::Registry* registry = nullptr;
};

// Figures of one user, polled from a server's GET /v1/usage.
struct RemoteSource {
  // One client per dashboard, so connections are reused from one fetch to the next.
  std::shared_ptr<models::http_client::HttpClient> client;
  std::string endpoint;  // as given, trailing slashes included
  utils::Secret token;
  std::uint8_t window = 0;   // index into kUsageWindows
  MetricsSnapshot snapshot;  // last fetched figures, as sent
  std::optional<MetricsSnapshot> baseline;
  std::optional<DateRange> range;
  std::optional<QuotaReport> quota;
  std::optional<std::string> error;  // message of the last failed fetch
  std::chrono::milliseconds timeout = kFetchTimeout;

  // "{endpoint without trailing slashes}/v1/usage?window={query}".
  std::string url() const;
  // One GET of the current window; changes nothing.
  boost::asio::awaitable<FetchResult> fetch() const;
};

using DataSource = std::variant<LocalSource, RemoteSource>;

// The range of a response: present only when both values are there and hold nothing but tab and
// 0x20..0x7E bytes.
std::optional<DateRange> range_from_headers(std::optional<std::string_view> from,
                                            std::optional<std::string_view> to);

// For each key of `current` also in `baseline`: the difference floored at 0. Keys only in
// `current` keep their value; keys only in `baseline` are not added.
std::unordered_map<std::string, double> subtract_map(
    const std::unordered_map<std::string, double>& current,
    const std::unordered_map<std::string, double>& baseline);

// The state of one dashboard run. One task owns it; only `log_state` is shared.
struct TuiApp {
  DataSource source;
  std::vector<std::string> model_names;
  std::vector<std::string> decision_names;
  std::string server_label;
  std::chrono::steady_clock::time_point started_at;
  MetricsSnapshot snapshot;                 // what is drawn, net of the reset baseline
  metrics_reader::Baseline reset_baseline;  // local source only
  std::shared_ptr<LogPanelState> log_state;
  bool show_tokens = false;  // model gauges show cost (false) or tokens (true)

  // A local dashboard (serve --stats): the server's figures from the metrics registry.
  static TuiApp create(std::vector<std::string> model_names,
                       std::vector<std::string> decision_names, std::string server_label,
                       LocalSource local = {});
  // A remote dashboard (usage): one user's figures from `endpoint`; the HTTP client runs on
  // `executor`.
  static TuiApp create_remote(boost::asio::any_io_executor executor, std::string endpoint,
                              utils::Secret token);

  bool is_local() const { return std::holds_alternative<LocalSource>(source); }
  RemoteSource* remote() { return std::get_if<RemoteSource>(&source); }
  const RemoteSource* remote() const { return std::get_if<RemoteSource>(&source); }
  // The remote quota of the last successful fetch; null for a local source or without quota.
  const QuotaReport* quota() const;

  // Local source: reads the registry net of the baseline and adds a 0.0 row per configured model
  // (model_costs) and decision (triggered_routes). Nothing for a remote source.
  void refresh();
  // Restarts the uptime and makes every count read 0 from now on.
  void reset();
  // Remote source: the next window, dropping the baseline. The caller then awaits one refresh.
  void next_window();
  void toggle_model_gauge() { show_tokens = !show_tokens; }
  // Remote source: "{endpoint} · window: {label}", then " ({from}..{to})" and " · error: {msg}";
  // userinfo in the endpoint is shown as "***@".
  void sync_remote_header();
  // Remote source: `snapshot` from the fetched figures minus the baseline.
  void recompute_remote_snapshot();
};

}  // namespace plovrek::tui
