#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "signals/nn/dtype.hpp"

namespace plovrek::signals::nn {

// One named tensor of a weight file. Float tensors (F32, F16, BF16) carry f32 values;
// other dtypes (integer buffers such as `position_ids`) only their raw bytes. The
// memory belongs to the WeightStore that lists the tensor.
struct Tensor {
  DType dtype = DType::F32;  // as stored in the file
  std::vector<std::size_t> shape;
  std::span<const float> values;   // float dtypes only
  std::span<const std::byte> raw;  // other dtypes only
  bool mapped = false;             // values point straight into the memory-mapped file

  std::size_t numel() const {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    return n;
  }
  bool is_float() const { return is_float_for_load(dtype); }
};

std::string format_shape(std::span<const std::size_t> shape);

}  // namespace plovrek::signals::nn
