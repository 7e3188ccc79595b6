#pragma once

#include <filesystem>
#include <memory>

#include "signals/nn/error.hpp"
#include "signals/nn/weight_store.hpp"

namespace plovrek::signals::nn {

// Opens a weight file by its extension: exactly "bin" is a PyTorch checkpoint
// ("failed to load pytorch weights: {}"), anything else, no extension included, a
// memory-mapped safetensors file ("failed to load safetensors: {}").
Result<std::shared_ptr<const WeightStore>> open_weights(const std::filesystem::path& path);

}  // namespace plovrek::signals::nn
