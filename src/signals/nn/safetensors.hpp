#pragma once

#include <filesystem>
#include <memory>

#include "signals/nn/error.hpp"
#include "signals/nn/weight_store.hpp"

namespace plovrek::signals::nn {

// Largest JSON header accepted; real headers are well under 1 MiB.
inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 100ull << 20;

// Memory-maps a safetensors file. F32 data is used in place when 4-byte aligned (copied
// otherwise); F16 and BF16 are converted to f32 once. The header is untrusted: its
// length, names, offsets and shapes are all checked before any data is touched.
Result<std::shared_ptr<const WeightStore>> load_safetensors(const std::filesystem::path& path);

}  // namespace plovrek::signals::nn
