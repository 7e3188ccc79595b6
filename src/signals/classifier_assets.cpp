/*
 * Finds the directory of a classifier's files, either on disk or by fetching them from the model
 * hub. The three public resolvers differ only in the Kind they pass to `resolve`, which tries the
 * id as a local path first and otherwise hands it to `fetch`. Both ways end in `verify`, so a
 * returned directory has held a config, a tokenizer and one weights file.
 */
#include "signals/classifier_assets.hpp"

#include <fmt/format.h>
#include <fmt/std.h>
#include <sys/stat.h>

#include <string>

#include "signals/classifier_support.hpp"
#include "signals/embedding/hub_client.hpp"
#include "signals/embedding/model_files.hpp"

namespace plovrek::signals {

namespace fs = std::filesystem;

namespace {

// What differs between the three kinds of local classifier.
struct Kind {
  std::string_view message_subject;  // "classifier", "fact check classifier", ...
  std::string_view no_parent;
  // Used only when the caller passes no id at all; an empty id does not bring it in.
  std::optional<std::string_view> default_id;
  std::optional<std::string_view> alias_target;  // applied here when the last part matches
  // The list's backing array lives as long as the Kind only because these objects are
  // brace-initialized as aggregates. A constructor taking the list would leave it dangling.
  std::initializer_list<std::string_view> alias_names;
};

const Kind kDomain{
    "classifier", "classifier model path has no parent directory", std::nullopt, std::nullopt, {}};
const Kind kFactCheck{"fact check classifier",
                      "fact check classifier model path has no parent directory",
                      kFactCheckClassifierRepo,
                      std::nullopt,
                      {}};
// With no id given and no local "models/zel-feedback-detector", the last part matches an alias and
// kUserFeedbackClassifierRepo is fetched instead.
const Kind kUserFeedback{"user feedback classifier",
                         "user feedback model path has no parent directory",
                         kUserFeedbackDefaultId,
                         kUserFeedbackClassifierRepo,
                         {"feedback-detector", "zel-feedback-detector"}};

// Checks presence only, not content, and names the first missing file. Either weights file is
// enough.
AssetResult<void> verify(const Kind& kind, const fs::path& dir) {
  const auto missing = [&](std::string_view what) {
    return fail(fmt::format("{} model directory '{}' missing {}", kind.message_subject,
                            dir.string(), what));
  };
  if (!is_local_path(dir / "config.json")) return missing("config.json");
  if (!is_local_path(dir / "tokenizer.json")) return missing("tokenizer.json");
  if (!is_local_path(dir / "model.safetensors") && !is_local_path(dir / "pytorch_model.bin")) {
    return missing("model.safetensors or pytorch_model.bin");
  }
  return {};
}

AssetResult<fs::path> fetch(const Kind& kind, std::string_view repo_id) {
  // Comes before any hub access, so a mistyped local path gets a message that covers both readings
  // of the id.
  if (!embedding::is_valid_repo_id(repo_id)) {
    return fail(fmt::format(
        "'{}' is neither an existing local path nor a valid repository id (owner/name)", repo_id));
  }
  auto client = embedding::HubClient::create();
  if (!client) return fail(fmt::format("failed to init hf hub: {}", client.error()));
  fs::path config;
  for (std::string_view file : {"config.json", "tokenizer.json"}) {
    auto fetched = client->get(repo_id, file);
    if (!fetched) return fail(fmt::format("failed to download {}: {}", file, fetched.error()));
    if (file == "config.json") config = *fetched;
  }
  // A cached checkpoint without cached safetensors came from an earlier fetch that found no
  // safetensors: use it without asking again.
  const fs::path cached = client->cache_dir() / embedding::sanitize_repo_id(repo_id);
  const bool bin_only =
      is_local_path(cached / "pytorch_model.bin") && !is_local_path(cached / "model.safetensors");
  auto weights = bin_only ? client->get(repo_id, "pytorch_model.bin")
                          : client->get(repo_id, "model.safetensors");
  // Any failure to get safetensors leads to the checkpoint, and the error reported is then the
  // checkpoint's. With bin_only that file was already asked for, so it is not tried twice.
  if (!weights && !bin_only) weights = client->get(repo_id, "pytorch_model.bin");
  if (!weights) return fail(fmt::format("failed to download model weights: {}", weights.error()));
  // The config's folder stands for all the files; `verify` below fails if the tokenizer or weights
  // ended up elsewhere.
  fs::path folder = config.parent_path();
  if (folder.empty()) folder = weights->parent_path();
  if (folder.empty()) folder = *weights;
  if (auto ok = verify(kind, folder); !ok) return std::unexpected(ok.error());
  return folder;
}

AssetResult<fs::path> resolve(const Kind& kind, std::optional<std::string_view> model_id) {
  const std::string id(model_id ? *model_id : kind.default_id.value_or(""));
  const fs::path path(id);
  // An empty id skips the local lookup and goes on to `fetch`.
  if (!id.empty() && is_local_path(path)) {
    std::error_code ignored;
    fs::path dir = path;
    if (!fs::is_directory(path, ignored)) {
      // An id may name a file inside the model directory: "models/x/config.json" gives "models/x".
      dir = path.parent_path();
      if (dir.empty()) {
        // A bare file name lives in the working directory.
        if (!path.has_filename()) return fail(std::string(kind.no_parent));
        dir = ".";
      }
    }
    if (auto ok = verify(kind, dir); !ok) return std::unexpected(ok.error());
    return dir;
  }
  std::string_view repo_id = id;
  // Reached only when no such local path exists, so a local directory with an alias name wins.
  // Only the last part is compared, so the owner in "org/feedback-detector" is replaced too.
  if (kind.alias_target) {
    for (std::string_view alias : kind.alias_names) {
      if (last_component(id) == alias) repo_id = *kind.alias_target;
    }
  }
  return fetch(kind, repo_id);
}

}  // namespace

bool is_local_path(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string_view last_component(std::string_view id) {
  while (id.ends_with('/')) id.remove_suffix(1);
  // The result is a view into the caller's string. An id without a slash is returned whole, and
  // one made only of slashes gives an empty view.
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

AssetResult<fs::path> resolve_classifier_assets(std::string_view model_id) {
  return resolve(kDomain, model_id);
}
AssetResult<fs::path> resolve_fact_check_classifier_assets(
    std::optional<std::string_view> model_id) {
  return resolve(kFactCheck, model_id);
}
AssetResult<fs::path> resolve_user_feedback_classifier_assets(
    std::optional<std::string_view> model_id) {
  return resolve(kUserFeedback, model_id);
}

}  // namespace plovrek::signals
