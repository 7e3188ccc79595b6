/*
 * Chooses a loader by the path's extension and prefixes its error with the format that was tried.
 */
#include "signals/nn/open_weights.hpp"

#include <fmt/format.h>

#include "signals/nn/pytorch.hpp"
#include "signals/nn/safetensors.hpp"

namespace plovrek::signals::nn {

Result<std::shared_ptr<const WeightStore>> open_weights(const std::filesystem::path& path) {
  // The comparison is case-sensitive, so model.BIN goes to the safetensors loader.
  if (path.extension() == ".bin") {
    auto store = load_pytorch(path);
    if (!store)
      return fail(fmt::format("failed to load pytorch weights: {}", store.error().message));
    return store;
  }
  auto store = load_safetensors(path);
  if (!store) return fail(fmt::format("failed to load safetensors: {}", store.error().message));
  return store;
}

}  // namespace plovrek::signals::nn
