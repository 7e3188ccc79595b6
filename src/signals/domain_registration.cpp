/*
 * Prepares the domain classifier once and registers an evaluator for each domain signal on top of
 * it. The category mapping is located and loaded first, then the model assets are resolved, and
 * only then is the shared classifier state built. A failure in any of these steps returns before
 * the registry is touched.
 */
#include "signals/domain_registration.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "signals/classifier.hpp"
#include "signals/classifier_assets.hpp"
#include "signals/domain/domain.hpp"
#include "signals/embedding/model_files.hpp"
#include "signals/log.hpp"
#include "utils/log.hpp"

namespace plovrek::signals {

namespace fs = std::filesystem;

namespace {

// Path text with invalid UTF-8 replaced.
std::string path_text(const fs::path& path) {
  const std::string raw = path.string();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    // The leading bits of the first byte give the sequence length. A stray continuation byte
    // matches none of the patterns and gets 0, which marks it invalid.
    std::size_t length = byte < 0x80         ? 1
                         : (byte >> 5) == 6  ? 2
                         : (byte >> 4) == 14 ? 3
                         : (byte >> 3) == 30 ? 4
                                             : 0;
    // The bounds check comes first, so the loop never reads past the end of a truncated sequence.
    bool valid = length > 0 && i + length <= raw.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one is examined afresh: C3 28 becomes a replacement
      // character followed by "(".
      ++i;
      continue;
    }
    out.append(raw, i, length);
    i += length;
  }
  return out;
}

}  // namespace

std::expected<std::size_t, SignalEvaluationError> register_domain_evaluators(
    EvaluatorRegistry& registry, const std::vector<config::schema::DomainSignal>& signals,
    const std::optional<config::schema::CategoryModelConfig>& category_model) {
  if (!category_model) {
    kLog.warn(
        "Domain signals configured without classifier.category_model; skipping domain "
        "evaluators");
    return 0;
  }
  const std::string& model_id = category_model->model_id;
  const fs::path model_path(model_id);
  const bool local = is_local_path(model_path);
  std::string effective_id = model_id;
  // The short name is swapped for the full repository id only when it is not a local path, so a
  // local directory of that name takes precedence.
  if (!local && last_component(model_id) == "zel-domain-classifier") {
    effective_id = std::string(embedding::kDomainClassifierRepo);
  }

  std::optional<fs::path> mapping_path;
  // The mapping is looked up in three places: the configured path, then next to a local model,
  // then the model repository.
  if (is_local_path(category_model->category_mapping_path)) {
    mapping_path = fs::path(category_model->category_mapping_path);
  } else if (local) {
    // The error_code overload keeps an unreadable path from throwing. It then counts as a file,
    // and its parent directory is searched.
    std::error_code ignored;
    const fs::path dir =
        fs::is_directory(model_path, ignored) ? model_path : model_path.parent_path();
    if (is_local_path(dir / "category_mapping.json")) mapping_path = dir / "category_mapping.json";
  }
  if (!mapping_path) {
    auto fetched = embedding::resolve_hf_asset(effective_id, "category_mapping.json");
    if (!fetched) return std::unexpected(fetched.error());
    mapping_path = *fetched;
  }
  auto mapping = CategoryMapping::load_from_file(*mapping_path);
  if (!mapping) {
    return std::unexpected(SignalEvaluationError::inference(
        fmt::format("failed to load category mapping: {}", mapping.error())));
  }
  auto model_dir = resolve_classifier_assets(effective_id);
  if (!model_dir) return std::unexpected(model_dir.error());

  // One immutable state is shared by all the evaluators below, which lets their requests use the
  // same model and queue.
  auto state = std::make_shared<const ClassifierModelState>(*model_dir, std::move(*mapping),
                                                            path_text(*mapping_path));
  for (const auto& definition : signals) {
    auto evaluator =
        domain::DomainSignalEvaluator::from_config(definition, state, category_model->threshold);
    // Stops at the first bad definition. Evaluators added before it stay in the registry.
    if (!evaluator) return std::unexpected(evaluator.error());
    registry.add_evaluator(std::move(*evaluator));
  }
  return signals.size();
}

}  // namespace plovrek::signals
