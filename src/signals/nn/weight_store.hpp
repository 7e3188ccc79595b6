#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/nn/error.hpp"
#include "signals/nn/tensor.hpp"

namespace plovrek::signals::nn {

class WeightView;

// The tensors of one weight file (safetensors or PyTorch checkpoint) by dotted name.
// Immutable after load and safe to read from many threads; views and spans handed out
// stay valid while the store lives.
class WeightStore : public std::enable_shared_from_this<WeightStore> {
 public:
  // `backing` keeps alive whatever the tensors point into (a file mapping, buffers).
  static std::shared_ptr<const WeightStore> make(std::map<std::string, Tensor, std::less<>> tensors,
                                                 std::vector<std::shared_ptr<const void>> backing);

  const Tensor* find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted by bytes
  std::size_t size() const { return tensors_.size(); }

  // A view that looks names up below `prefix` ("bert" finds `x` as `bert.x`; "" is the root).
  WeightView view(std::string_view prefix) const;

 private:
  WeightStore() = default;

  std::map<std::string, Tensor, std::less<>> tensors_;
  std::vector<std::shared_ptr<const void>> backing_;
};

// Tensor lookups under a dotted prefix. The prefix is split at "." and descends one
// level per non-empty segment, so "model.bert" and "model..bert." name the same place.
class WeightView {
 public:
  WeightView(std::shared_ptr<const WeightStore> store, std::string prefix);

  WeightView view(std::string_view prefix) const;
  // The prefix with its trailing "." ("" at the root).
  const std::string& prefix() const { return prefix_; }
  std::string full_name(std::string_view name) const;
  bool contains(std::string_view name) const;

  Result<const Tensor*> get(std::string_view name) const;
  // A float tensor of exactly `shape`, as f32 values.
  Result<std::span<const float>> get_f32(std::string_view name,
                                         std::span<const std::size_t> shape) const;
  Result<std::span<const float>> get_f32(std::string_view name,
                                         std::initializer_list<std::size_t> shape) const {
    return get_f32(name, std::span<const std::size_t>(shape.begin(), shape.size()));
  }

  const std::shared_ptr<const WeightStore>& store() const { return store_; }

 private:
  std::shared_ptr<const WeightStore> store_;
  std::string prefix_;
};

}  // namespace plovrek::signals::nn
