#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "signals/models.hpp"

namespace plovrek::signals::embedding {

// The repository the "zel-domain-classifier" alias stands for.
inline constexpr std::string_view kDomainClassifierRepo = "plovrek/domain-classifier";

enum class ModelFormat : std::uint8_t { Onnx = 0, Bert = 1 };

// The files of one sentence-embedding model.
struct ModelAssets {
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> tokenizer_path;
  std::optional<std::filesystem::path> config_path;
  ModelFormat format = ModelFormat::Bert;

  bool operator==(const ModelAssets&) const = default;
};

template <class T>
using FileResult = std::expected<T, SignalEvaluationError>;

// PLOVREK_ONNX_MODELS_DIR, else ~/.plovrek/models; created (mode 0755) when missing.
FileResult<std::filesystem::path> model_base_dir();
// "models--" + the id with every "/" replaced by "--".
std::string sanitize_repo_id(std::string_view repo_id);
// `owner/name`, both of [A-Za-z0-9._-], neither "." nor "..", no "..".
bool is_valid_repo_id(std::string_view repo_id);
// The sibling a download is written to: the extension replaced by "partial".
std::filesystem::path partial_path(const std::filesystem::path& target);

// Why one hub transfer failed. `message` is the downloader's own text; the hub client words
// status and transport failures itself from `url`, `status` and `detail`.
struct HubTransferError {
  enum class Kind : std::uint8_t { Status, Transport, Local };
  Kind kind = Kind::Local;
  std::string url;  // userinfo shown as "***@"
  long status = 0;
  std::string detail;  // the transport's error text
  std::string message;

  std::string downloader_message() const;
};

// The standard reason phrase of an HTTP status ("Not Found").
std::string_view reason_phrase(long status);
// "{endpoint}/{repo}/resolve/main/{file}", each part percent-encoded.
std::string hub_file_url(std::string_view repo_id, std::string_view file_name);
// Makes sure `target` exists, fetching it through a partial file renamed into place.
std::expected<void, HubTransferError> transfer_hf_file(std::string_view repo_id,
                                                       std::string_view file_name,
                                                       const std::filesystem::path& target);

// Makes sure `target` exists, downloading `file_name` of `repo_id` from the hub
// (HF_ENDPOINT) into it when it does not. Blocking.
FileResult<void> download_hf_file(std::string_view repo_id, std::string_view file_name,
                                  const std::filesystem::path& target);
// config.json, tokenizer.json and the weights of a repository, in its folder.
FileResult<ModelAssets> download_hf_model_assets(std::string_view repo_id);
// An embedding model setting: a local directory or file, or a repository id.
FileResult<ModelAssets> resolve_model_assets(std::string_view model);
// `file_name` in the repository folder of `repo_id`, downloaded first when missing.
FileResult<std::filesystem::path> resolve_hf_asset(std::string_view repo_id,
                                                   std::string_view file_name);

}  // namespace plovrek::signals::embedding
