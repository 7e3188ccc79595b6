/*
 * Fetches single hub files into the model base directory and turns each kind of transfer failure
 * into one line of text.
 */
#include "signals/embedding/hub_client.hpp"

#include <fmt/format.h>

#include "signals/embedding/model_files.hpp"

namespace plovrek::signals::embedding {

std::expected<HubClient, std::string> HubClient::create() {
  auto base = model_base_dir();
  if (!base) return std::unexpected(base.error().message());
  return HubClient(*base);
}

std::expected<std::filesystem::path, std::string> HubClient::get(std::string_view repo_id,
                                                                 std::string_view file_name) const {
  // Same folder layout as download_hf_model_assets, so a file fetched through either is found by
  // the other.
  const auto target = cache_dir_ / sanitize_repo_id(repo_id) / std::string(file_name);
  auto done = transfer_hf_file(repo_id, file_name, target);
  if (done) return target;
  const HubTransferError& e = done.error();
  switch (e.kind) {
    case HubTransferError::Kind::Status:
      return std::unexpected(
          fmt::format("hub request failed: {}: {} {}", e.url, e.status, reason_phrase(e.status)));
    case HubTransferError::Kind::Transport:
      return std::unexpected(fmt::format("hub request failed: {}: {}", e.url, e.detail));
    // A local failure carries no URL or status, only a finished message, so it is passed on as it
    // stands.
    case HubTransferError::Kind::Local:
      break;
  }
  return std::unexpected(e.message);
}

}  // namespace plovrek::signals::embedding
