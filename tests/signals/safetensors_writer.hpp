#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals/nn/open_weights.hpp"

// Reads the float tensors of a weight file and writes them back, changed, as F32 safetensors.
namespace plovrek::signals::testing {

struct FloatTensor {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};
using FloatTensors = std::map<std::string, FloatTensor>;

inline FloatTensors read_float_tensors(const std::filesystem::path& path) {
  auto store = nn::open_weights(path);
  if (!store) throw std::runtime_error(store.error().message);
  FloatTensors out;
  for (const auto& name : (*store)->names()) {
    const auto* tensor = (*store)->find(name);
    if (tensor->values.empty() && tensor->numel() != 0) continue;  // integer buffers
    out[name] = {tensor->shape, {tensor->values.begin(), tensor->values.end()}};
  }
  return out;
}

// Written aside and renamed, so a mapping of the old file is never truncated under a reader.
inline void write_safetensors(const std::filesystem::path& path, const FloatTensors& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  std::string data;
  for (const auto& [name, tensor] : tensors) {
    const std::size_t bytes = tensor.values.size() * sizeof(float);
    header[name] = {
        {"dtype", "F32"}, {"shape", tensor.shape}, {"data_offsets", {offset, offset + bytes}}};
    data.append(reinterpret_cast<const char*>(tensor.values.data()), bytes);
    offset += bytes;
  }
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  const std::uint64_t length = text.size();
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text << data;
  }
  std::filesystem::rename(partial, path);
}

}  // namespace plovrek::signals::testing
