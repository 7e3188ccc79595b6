#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "signals/nn/dtype.hpp"
#include "signals/nn/error.hpp"

namespace plovrek::signals::nn {

// A storage named by a persistent id ('storage', type, key, location, numel).
struct StorageRef {
  DType dtype = DType::F32;
  std::string key;  // entry `data/<key>` of the archive
  std::uint64_t numel = 0;
};

// A tensor as `_rebuild_tensor_v2` describes it: a strided window into a storage.
struct TensorRef {
  std::string name;
  StorageRef storage;
  std::int64_t offset = 0;
  std::vector<std::int64_t> size;
  std::vector<std::int64_t> stride;
};

// Reads the pickle of a PyTorch state dict. Only the protocol-2 opcodes a state dict
// uses are understood, and only OrderedDict, the two tensor rebuild functions and the
// torch storage types may be named; nothing is ever called. Returns the dict's tensor
// entries in file order (entries that are not tensors are skipped).
Result<std::vector<TensorRef>> read_state_dict_pickle(std::span<const std::byte> data);

}  // namespace plovrek::signals::nn
