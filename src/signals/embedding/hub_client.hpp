#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// A small model-hub client: files of a model repository (revision "main") fetched into the
// model base directory, folder `models--{owner}--{name}`. A file already there is used without
// a request, so a folder filled by hand works offline.
namespace plovrek::signals::embedding {

class HubClient {
 public:
  // Fails with the model base directory's error text.
  static std::expected<HubClient, std::string> create();

  // The local path of `file_name` of `repo_id`, fetched when missing. Status and transport
  // failures read "hub request failed: {url}: {code} {reason}" and
  // "hub request failed: {url}: {transport error}". Blocking.
  std::expected<std::filesystem::path, std::string> get(std::string_view repo_id,
                                                        std::string_view file_name) const;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  explicit HubClient(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
  std::filesystem::path cache_dir_;
};

}  // namespace plovrek::signals::embedding
