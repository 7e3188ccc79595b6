/*
 * Turns the configuration file into the state that requests share. load_app loads the file,
 * obtains the executors sized from it, and passes both to build_app_state, which wires the parts
 * in dependency order and moves them into the state at the end. Failures travel back as
 * std::expected, and the first one ends start-up; the exception is a signal kind whose error text
 * points to a failed model download, which is logged and left out.
 */
#include "server/app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "cache/model_cache/response_cache.hpp"
#include "cache/tpot_cache.hpp"
#include "cache/ttl_cache.hpp"
#include "config/loader.hpp"
#include "config/schema/persistence.hpp"
#include "models/client/cached_model_caller.hpp"
#include "models/client/context_aware_model_caller.hpp"
#include "models/client/http_model_caller.hpp"
#include "models/registry/registry.hpp"
#include "routing/plugins/executor_table.hpp"
#include "routing/strategies/router.hpp"
#include "server/app_log.hpp"
#include "server/cost/pricing.hpp"
#include "signals/concurrency.hpp"
#include "signals/kinds.hpp"
#include "usage/quota.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/lowercase.hpp"

namespace plovrek::server::app {

namespace {

using config::schema::Config;
using signals::EvaluatorRegistry;
using signals::SignalEvaluationError;

// Reads until end of file instead of asking for the size first, so a path that reports no size,
// such as a pipe, works too. An empty file gives an empty string, not an error.
std::expected<std::string, error::ErrorChain> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data makes read fail with EINTR; nothing was consumed, so
    // the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the error must tell why the read
      // failed.
      int err = errno;
      ::close(fd);
      return std::unexpected(error::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, not per chunk: a multi-byte character may straddle two reads of
  // 65536 bytes, and each half alone would look invalid.
  if (!utils::env::is_valid_utf8(text)) {
    return std::unexpected(error::IoError::other("stream did not contain valid UTF-8"));
  }
  return text;
}

// Reads, parses and validates the file; the path names it in every message.
std::expected<Config, error::ErrorChain> load(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = config::load_config(*text, path);
  if (!config) return std::unexpected(error::ErrorChain(std::move(config.error())));
  return std::move(*config);
}

}  // namespace

bool should_skip_model_download() {
  auto value = utils::env::get("PLOVREK_SKIP_MODEL_DOWNLOAD");
  if (!value) return false;
  auto lowered = utils::to_lower_full(*value);
  return lowered == "1" || lowered == "true" || lowered == "yes";
}

// The decision rests on wording alone: the phrases are searched anywhere in the text, so "HTTP 403
// Forbidden" matches through "forbidden". Rewording such an error elsewhere can turn a skipped
// kind into a failed start-up.
bool should_skip_on_model_download_error(const SignalEvaluationError& error) {
  auto text = utils::to_lower_full(error.to_string());
  return text.find("model download failed") != std::string::npos ||
         text.find("unauthorized") != std::string::npos ||
         text.find("forbidden") != std::string::npos;
}

// Optional settings are entered only where a model has them, so a missing key means "not
// configured". With a repeated name, only the settings the later model has overwrite the earlier
// ones: a context window of 8000 stays if the second entry sets just pricing.
ModelTables build_model_tables(const Config& config) {
  ModelTables tables;
  for (const auto& model : config.models) {
    tables.names.insert(model.name);
    if (model.metadata && model.metadata->context_window) {
      tables.context_windows.insert_or_assign(model.name, *model.metadata->context_window);
    }
    if (model.reasoning_family) {
      tables.reasoning_families.insert_or_assign(model.name, *model.reasoning_family);
    }
    if (model.pricing) tables.pricing.insert_or_assign(model.name, *model.pricing);
  }
  return tables;
}

// A tolerated failure returns the same value as success, so the registration loop goes on to the
// next kind; the warning is its only trace.
std::expected<void, error::ErrorChain> judge_model_signal_registration(
    std::string_view kind, const std::expected<void, SignalEvaluationError>& result) {
  if (result) return {};
  const auto text = result.error().to_string();
  if (should_skip_on_model_download_error(result.error())) {
    kLog.warn(fmt::format("Skipping {} evaluators due to model download error: {}", kind, text));
    return {};
  }
  return std::unexpected(
      error::ErrorChain::message(fmt::format("Failed to register {} evaluators: {}", kind, text)));
}

std::expected<usage::UsageState, error::ErrorChain> init_usage_persistence(const Config& config,
                                                                           bool reset) {
  auto usage =
      usage::open_usage_state(config::schema::effective_persistence(config.persistence), reset);
  if (!usage) return std::unexpected(error::ErrorChain::message(std::move(usage.error())));
  // Quotas go into the store that was just opened, so this has to come before the store is moved
  // out to the caller.
  usage::load_quotas(config, *usage->store);
  return std::move(*usage);
}

std::expected<AppState, error::ErrorChain> build_app_state(
    const Config& config, const std::string& config_path, bool reset,
    utils::async::Executors executors, std::optional<std::size_t> inference_permits) {
  const auto& defaults = config.defaults;

  // 1. Model registry and the per-model tables.
  auto registry = models::ModelRegistry::from_config(config, config_path);
  if (!registry) return std::unexpected(error::ErrorChain(std::move(registry.error())));
  // Made const and shared here because both the HTTP caller and the evaluator registration below
  // hold this one registry.
  auto model_registry = std::make_shared<const models::ModelRegistry>(std::move(*registry));
  auto tables = build_model_tables(config);
  auto context_windows =
      std::make_shared<const ContextWindowTable>(std::move(tables.context_windows));

  // 2. Caller chain, outermost first: cached, context-aware, HTTP. The preference classifier
  // calls through the HTTP caller alone.
  auto http_caller = std::make_shared<models::client::HttpModelCaller>(model_registry, executors);
  // The chain is built from the inside out, as each caller takes the one it wraps. The context
  // windows are passed as a shared pointer, so the state can later hold the same table.
  auto aware_caller = std::make_shared<models::client::ContextAwareModelCaller>(
      http_caller, context_windows, defaults);
  std::shared_ptr<models::ModelCaller> model_caller =
      std::make_shared<models::client::CachedModelCaller>(
          aware_caller,
          cache::model_cache::ModelResponseCache::with_ttl_and_capacity(
              cache::ttl_from_seconds(config::schema::model_cache_ttl_seconds(defaults)),
              config::schema::model_cache_max_capacity(defaults)));

  // 3. Decision engine.
  auto decision_engine = std::make_shared<const routing::DecisionEngine>(config.rules);

  // 4. The signal kinds, stage by stage: the order of registration is the order of evaluation.
  auto evaluators = std::make_shared<EvaluatorRegistry>();
  const signals::RegistrationInputs inputs{model_registry, http_caller, kLog};
  // Stages form the outer loop, so the order of the kinds table counts only within a stage. For
  // kinds A (second stage), B (first) and C (second), registration runs B, A, C.
  for (const auto stage : signals::kRegistrationStages) {
    const bool downloaded = stage == signals::RegistrationStage::Downloaded;
    // The environment is consulted only for the downloaded stage, and skipping it gives one
    // warning for the whole stage; the other stages register regardless.
    if (downloaded && should_skip_model_download()) {
      kLog.warn(fmt::format("Skipping {} evaluator registration due to PLOVREK_SKIP_MODEL_DOWNLOAD",
                            signals::downloaded_kinds_text()));
      continue;
    }
    for (const auto& kind : signals::signal_kinds()) {
      if (kind.stage != stage) continue;
      // Registration changes the evaluators, which is why they stay non-const until they are moved
      // into the state.
      auto judged = judge_model_signal_registration(
          kind.key, kind.register_evaluators(*evaluators, config, inputs));
      if (!judged) return std::unexpected(std::move(judged.error()));
    }
  }

  // 5. What the plugins share.
  if (defaults.semantic_cache_max_entries) {
    kLog.info(
        fmt::format("Semantic cache max entries set to {}", *defaults.semantic_cache_max_entries));
  }
  // Must follow the registration loop, since it asks the evaluators for a model and before the
  // loop there are none. The result may be null, and is passed on to the plugins as it is.
  auto plugin_model = evaluators->first_embedding_model_state();
  if (plugin_model) kLog.info("Semantic cache plugin initialized with embedding model");

  // 6. Reasoning families, pricing, baseline.
  auto reasoning_families =
      std::make_shared<const ReasoningFamilyTable>(std::move(tables.reasoning_families));
  auto model_pricing = std::make_shared<const ModelPricingTable>(std::move(tables.pricing));
  // Looks the baseline up in the finished pricing table, so it has to run before that pointer is
  // moved into the state.
  auto baseline_pricing =
      cost::resolve_baseline_pricing(defaults.cost_baseline_model, *model_pricing);

  // 7. The inference gate, shared by signals and plugins; every decision's plugins, built once.
  auto inference_semaphore =
      inference_permits
          ? signals::concurrency::build_inference_semaphore_of(*inference_permits)
          : signals::concurrency::build_inference_semaphore(defaults.max_inference_concurrency);
  // The semaphore is passed without a move because the state needs it too: signals and plugins
  // then draw on the same permits. With separate semaphores of 4, up to 8 inferences could run at
  // once.
  auto plugin_executors = std::make_shared<const routing::plugins::PluginExecutorTable>(
      *decision_engine,
      routing::plugins::StandardPluginFactory(routing::plugins::make_plugin_services(
          inference_semaphore, std::move(plugin_model), defaults.semantic_cache_max_entries)));

  // 8. Usage.
  auto usage = init_usage_persistence(config, reset);
  if (!usage) return std::unexpected(std::move(usage.error()));

  // 9. Assembly.
  AppState state;
  // Every local is moved from here on, so code that still reads one of them belongs above this
  // point.
  state.decision_engine = std::move(decision_engine);
  state.evaluator_registry = std::move(evaluators);
  state.strategy_router = std::make_shared<const routing::strategies::StrategyRouter>(
      routing::strategies::StrategyRouter::from_defaults(defaults));
  state.model_caller = std::move(model_caller);
  state.defaults = defaults;
  state.model_names = std::make_shared<const ModelNameSet>(std::move(tables.names));
  state.tpot_cache = std::make_shared<cache::TpotCache>();
  state.reasoning_families = std::move(reasoning_families);
  state.model_pricing = std::move(model_pricing);
  state.baseline_pricing = std::move(baseline_pricing);
  state.context_windows = std::move(context_windows);
  state.inference_semaphore = std::move(inference_semaphore);
  state.usage_store = std::move(usage->store);
  state.usage_persistence = std::move(usage->persistence);
  state.plugin_executors = std::move(plugin_executors);
  return state;
}

std::expected<LoadedApp, error::ErrorChain> load_app(const std::string& config_path, bool reset,
                                                     const ExecutorProvider& executor_for) {
  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  auto run_time = executor_for(*config);
  if (!run_time) return std::unexpected(std::move(run_time.error()));
  auto state = build_app_state(*config, config_path, reset, std::move(run_time->executors),
                               run_time->inference_permits);
  if (!state) return std::unexpected(std::move(state.error()));
  // The auth section is moved out only now, because build_app_state reads the whole configuration
  // by reference.
  return LoadedApp{std::move(*state), std::move(config->auth)};
}

}  // namespace plovrek::server::app
