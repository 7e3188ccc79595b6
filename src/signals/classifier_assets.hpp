#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "signals/models.hpp"

// Turns the model id of a local classifier into a verified model directory: an existing local
// path is used as it is, anything else is a model-hub repository fetched into the hub cache.
namespace plovrek::signals {

template <class T>
using AssetResult = std::expected<T, SignalEvaluationError>;

inline constexpr std::string_view kFactCheckClassifierRepo = "plovrek/fact-check-classifier";
inline constexpr std::string_view kUserFeedbackClassifierRepo = "plovrek/feedback-detector";
inline constexpr std::string_view kUserFeedbackDefaultId = "models/zel-feedback-detector";

AssetResult<std::filesystem::path> resolve_classifier_assets(std::string_view model_id);
AssetResult<std::filesystem::path> resolve_fact_check_classifier_assets(
    std::optional<std::string_view> model_id);
AssetResult<std::filesystem::path> resolve_user_feedback_classifier_assets(
    std::optional<std::string_view> model_id);

// True when `path` names something `stat` can read (links followed).
bool is_local_path(const std::filesystem::path& path);

// The part of a model id after its last '/', trailing slashes ignored: "org/name/" gives "name".
std::string_view last_component(std::string_view id);

}  // namespace plovrek::signals
