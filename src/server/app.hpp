#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "config/schema/auth.hpp"
#include "config/schema/config.hpp"
#include "error/chain.hpp"
#include "server/app_state.hpp"
#include "signals/models.hpp"
#include "usage/persistence.hpp"
#include "utils/async/executors.hpp"

// Start-up: the configuration file becomes the application state. Runs synchronously on the
// starting thread; the executor is only stored by the components that need one (the HTTP
// client), nothing is posted to it.
namespace plovrek::server::app {

using AuthSection = std::optional<config::schema::AuthConfig>;

// What start-up takes from the run time: the executors the HTTP clients are bound to (one
// upstream handle per worker) and, when the run time's inference pool was sized from the resolved
// inference limit, that limit, which the inference gate then takes as it is instead of resolving
// it (and warning) again.
struct StartUpRunTime {
  // From the executors or any one executor (then without workers).
  template <class E>
  requires std::constructible_from<utils::async::Executors, E> StartUpRunTime(
      E e, std::optional<std::size_t> permits = std::nullopt)  // NOLINT: a conversion
      : executors(std::move(e)), inference_permits(permits) {}
  utils::async::Executors executors;
  std::optional<std::size_t> inference_permits;
};

// Gives the run time, once the first load has shown the settings it is sized from (the inference
// concurrency).
using ExecutorProvider = std::function<std::expected<StartUpRunTime, error::ErrorChain>(
    const config::schema::Config& first_load)>;

// What start-up builds from the configuration file: the state every request shares and the
// `auth` section the router's authentication layer is made from.
struct LoadedApp {
  AppState state;
  AuthSection auth;
};

// Reads, parses and validates the file once, asks `executor_for` for the run time it sizes from
// that configuration, then builds the state.
std::expected<LoadedApp, error::ErrorChain> load_app(const std::string& config_path, bool reset,
                                                     const ExecutorProvider& executor_for);

// The state of a configuration loaded from `config_path` (which messages name). `reset` wipes
// the usage database first; `inference_permits`: the inference limit already resolved, if it was.
std::expected<AppState, error::ErrorChain> build_app_state(
    const config::schema::Config& config, const std::string& config_path, bool reset,
    utils::async::Executors executors, std::optional<std::size_t> inference_permits = std::nullopt);

// The usage store and, with persistence enabled, the opened (wiped on reset) and restored
// database; then the per-user quotas of the tokens file.
std::expected<usage::UsageState, error::ErrorChain> init_usage_persistence(
    const config::schema::Config& config, bool reset);

// PLOVREK_SKIP_MODEL_DOWNLOAD, lower-cased and untrimmed, is exactly "1", "true" or "yes".
bool should_skip_model_download();

// The error's display text, lower-cased, tells of a failed download or an unauthorized or
// forbidden answer.
bool should_skip_on_model_download_error(const signals::SignalEvaluationError& error);

// The per-model tables of the state, keyed by model name; a later model of the same name
// replaces an earlier one.
struct ModelTables {
  ModelNameSet names;
  ContextWindowTable context_windows;
  ReasoningFamilyTable reasoning_families;
  ModelPricingTable pricing;
};
ModelTables build_model_tables(const config::schema::Config& config);

// What a failed registration of a signal kind means for start-up: a warning and nothing
// registered for that kind, or the error that stops start-up.
std::expected<void, error::ErrorChain> judge_model_signal_registration(
    std::string_view kind, const std::expected<void, signals::SignalEvaluationError>& result);

}  // namespace plovrek::server::app
