/*
 * Builds the pipeline that a benchmark run routes through, from a configuration file. Evaluators
 * are registered first, kind by kind, and a failure either drops that kind with a warning or ends
 * the set-up. The model list is then reduced to names and prices, the baseline price and inference
 * gate are derived, and everything is moved or copied into the returned context, which keeps no
 * reference to the parsed configuration.
 */
#include "benchmark/runner/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "benchmark/decode/document.hpp"
#include "benchmark/runner/log.hpp"
#include "config/loader.hpp"
#include "config/signal_kinds.hpp"
#include "server/app.hpp"
#include "signals/concurrency.hpp"
#include "signals/kinds.hpp"
#include "utils/log.hpp"

namespace plovrek::benchmark::runner {

namespace {

// A failed embedding or domain registration: skipped with a warning when it tells of a refused
// or failed download, else the end of the set-up.
std::expected<void, error::ErrorChain> judge_registration(
    std::string_view kind, const std::optional<signals::SignalEvaluationError>& failure) {
  if (!failure) return {};
  const std::string text = failure->to_string();
  if (server::app::should_skip_on_model_download_error(*failure)) {
    kLog.warn(fmt::format("Skipping {} evaluators due to model download error: {}", kind, text));
    return {};
  }
  return std::unexpected(
      error::ErrorChain::message(fmt::format("Failed to register {} evaluators: {}", kind, text)));
}

}  // namespace

std::expected<BenchmarkContext, error::ErrorChain> BenchmarkContext::from_config(
    const std::string& config_path) {
  auto text = decode::read_file_text(config_path);
  if (!text) return std::unexpected(error::ErrorChain(std::move(text.error())));
  auto loaded = config::load_config(*text, config_path);
  if (!loaded) return std::unexpected(error::ErrorChain(std::move(loaded.error())));
  const config::schema::Config& config = *loaded;
  const auto& catalog = config.signals;

  // The kinds that run locally, in table order; the others need an upstream model or a
  // classifier the benchmark does not run.
  signals::EvaluatorRegistry registry;
  const signals::RegistrationInputs inputs{.log = kLog};
  // Set by the exchange below, which returns the old value: the first downloaded kind logs the
  // warning for the whole group and later ones stay silent.
  bool download_skip_told = false;
  for (const auto& kind : signals::signal_kinds()) {
    using Stage = signals::RegistrationStage;
    // Kinds of other stages are left to the second loop, which only warns about them.
    if (kind.stage != Stage::Plain && kind.stage != Stage::Downloaded) continue;
    if (kind.stage == Stage::Downloaded) {
      if (server::app::should_skip_model_download()) {
        if (!std::exchange(download_skip_told, true)) {
          kLog.warn(
              fmt::format("Skipping {} evaluator registration due to PLOVREK_SKIP_MODEL_DOWNLOAD",
                          signals::downloaded_kinds_text()));
        }
        continue;
      }
      // Downloaded kinds without configured signals are dropped before registration is tried.
      // Plain kinds skip this test and always go to registration.
      if (!config::has_signals(catalog, kind.key)) continue;
      kLog.info(fmt::format("Registering {} evaluators for benchmark", kind.key));
    }
    auto registered = kind.register_evaluators(registry, config, inputs);
    std::optional<signals::SignalEvaluationError> failure;
    if (!registered) failure = registered.error();
    // Plain kinds pass through the same judgement, so the error itself, not the stage, decides
    // between a warning and an early return.
    if (auto judged = judge_registration(kind.key, failure); !judged) {
      return std::unexpected(std::move(judged.error()));
    }
  }
  // Runs after all registrations, so a set-up that ends early logs none of these warnings. Kinds
  // with no configured signals are passed over silently.
  for (const auto& kind : signals::signal_kinds()) {
    using Stage = signals::RegistrationStage;
    if (kind.stage == Stage::Plain || kind.stage == Stage::Downloaded) continue;
    if (config::has_signals(catalog, kind.key)) {
      kLog.warn(fmt::format("Skipping {} evaluators during benchmark (external model required)",
                            kind.key));
    }
  }

  server::cost::PricingTable pricing;
  std::vector<std::string> priced_models;
  std::vector<std::string> model_names;
  for (const auto& model : config.models) {
    // Added before the pricing test, so unpriced models are still offered as candidates.
    model_names.push_back(model.name);
    if (!model.pricing) continue;
    // A repeated name overwrites the price but keeps its first place in the list: a at 1, b at 2
    // and a at 3 leave a priced at 3 and the order a, b.
    pricing.insert_or_assign(model.name, *model.pricing);
    if (std::find(priced_models.begin(), priced_models.end(), model.name) == priced_models.end()) {
      priced_models.push_back(model.name);
    }
  }
  // Must come before the table is moved into the context below, since the baseline is looked up in
  // it.
  auto baseline =
      server::cost::resolve_baseline_pricing(config.defaults.cost_baseline_model, pricing);
  auto semaphore =
      signals::concurrency::build_inference_semaphore(config.defaults.max_inference_concurrency);

  return BenchmarkContext{
      .registry = std::move(registry),
      .decision_engine = routing::DecisionEngine(config.rules),
      .defaults = config.defaults,
      .pricing = std::move(pricing),
      .priced_models = std::move(priced_models),
      .baseline_pricing = std::move(baseline),
      .tpot_cache = std::make_shared<cache::TpotCache>(),
      .model_names = std::move(model_names),
      .inference_semaphore = std::move(semaphore),
  };
}

}  // namespace plovrek::benchmark::runner
