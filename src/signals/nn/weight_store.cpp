/*
 * Keeps loaded tensors in a name-ordered map and resolves lookups through views that prepend a
 * normalised dotted prefix. A view shares ownership of its store, so spans obtained through it
 * stay valid while the view lives. Lookups go through get, and get_f32 adds the dtype and shape
 * checks on top.
 */
#include "signals/nn/weight_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace plovrek::signals::nn {

namespace {

// "a..b." -> "a.b." ; "" -> "".
std::string normalize_prefix(std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  // For "a..b." `start` goes 0, 2, 3, 5, 6: the empty segments at 2 and 5 add nothing, and 6 ends
  // the loop.
  while (start <= prefix.size()) {
    // Without a further dot, find returns npos; the clamp ends the last segment at the end of the
    // text.
    const std::size_t dot = std::min(prefix.find('.', start), prefix.size());
    if (dot > start) {
      out.append(prefix.substr(start, dot - start));
      out.push_back('.');
    }
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string format_shape(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::shared_ptr<const WeightStore> WeightStore::make(
    std::map<std::string, Tensor, std::less<>> tensors,
    std::vector<std::shared_ptr<const void>> backing) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership from the start is
  // also what shared_from_this in view requires.
  std::shared_ptr<WeightStore> store(new WeightStore());
  store->tensors_ = std::move(tensors);
  store->backing_ = std::move(backing);
  return store;
}

const Tensor* WeightStore::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<std::string> WeightStore::names() const {
  std::vector<std::string> out;
  out.reserve(tensors_.size());
  for (const auto& [name, tensor] : tensors_) out.push_back(name);
  return out;
}

WeightView WeightStore::view(std::string_view prefix) const {
  return WeightView(shared_from_this(), normalize_prefix(prefix));
}

WeightView::WeightView(std::shared_ptr<const WeightStore> store, std::string prefix)
    : store_(std::move(store)), prefix_(std::move(prefix)) {}

WeightView WeightView::view(std::string_view prefix) const {
  return WeightView(store_, prefix_ + normalize_prefix(prefix));
}

std::string WeightView::full_name(std::string_view name) const {
  std::string out = prefix_;
  // Unlike a prefix, the name is appended as given, so doubled dots in it are not collapsed.
  out.append(name);
  return out;
}

bool WeightView::contains(std::string_view name) const {
  return store_->find(full_name(name)) != nullptr;
}

Result<const Tensor*> WeightView::get(std::string_view name) const {
  const std::string full = full_name(name);
  const Tensor* tensor = store_->find(full);
  if (tensor == nullptr) return fail(fmt::format("cannot find tensor {}", full));
  return tensor;
}

Result<std::span<const float>> WeightView::get_f32(std::string_view name,
                                                   std::span<const std::size_t> shape) const {
  auto tensor = get(name);
  if (!tensor) return std::unexpected(tensor.error());
  const Tensor& t = **tensor;
  // Other dtypes leave `values` empty, so without this check a matching shape would yield an empty
  // span.
  if (!t.is_float()) {
    return fail(fmt::format("tensor {} has dtype {}, expected a float type", full_name(name),
                            dtype_name(t.dtype)));
  }
  // Lengths are compared too: [768] does not match [1, 768], although both hold 768 values.
  if (!std::ranges::equal(t.shape, shape)) {
    return fail(fmt::format("shape mismatch for {}: expected {}, got {}", full_name(name),
                            format_shape(shape), format_shape(t.shape)));
  }
  return t.values;
}

}  // namespace plovrek::signals::nn
