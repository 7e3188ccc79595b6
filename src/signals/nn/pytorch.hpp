#pragma once

#include <filesystem>
#include <memory>

#include "signals/nn/error.hpp"
#include "signals/nn/weight_store.hpp"

namespace plovrek::signals::nn {

// Reads a PyTorch checkpoint in the zip format of torch.save (one top folder holding
// data.pkl and data/<key>). The pickle is read by a restricted reader that evaluates
// nothing; tensors are copied out contiguous, float types as f32.
Result<std::shared_ptr<const WeightStore>> load_pytorch(const std::filesystem::path& path);

}  // namespace plovrek::signals::nn
