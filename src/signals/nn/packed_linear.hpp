#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace plovrek::signals::nn {

// A dense layer, y[rows, out] = x[rows, in] · Wᵀ + b, with W stored [out, in] as PyTorch saves
// it. Where oneDNN is built in, W is packed once, when the layer is made, into the blocked layout
// of oneDNN's matrix product for this processor, so no call repacks it; otherwise, and for any
// call oneDNN cannot run, the product is ops::linear's (OpenBLAS) over the stored weights, which
// therefore stay valid as long as the layer. Immutable once made; `apply` may run on many
// threads at once.
class PackedLinear {
 public:
  // Where the weights live. The resident pages of file-mapped weights are given back once they
  // are packed; the fallback reads them in again from the file.
  enum class Storage { InMemory, FileMapped };

  PackedLinear() = default;
  // An empty bias adds nothing.
  PackedLinear(std::span<const float> weight, std::span<const float> bias, std::size_t out,
               std::size_t in, Storage storage = Storage::InMemory);

  void apply(const float* x, std::size_t rows, float* y) const;

  std::span<const float> weight() const { return weight_; }
  std::span<const float> bias() const { return bias_; }
  // Whether calls take the packed product (false: ops::linear).
  bool packed() const { return packed_ != nullptr; }

  struct Packed;

 private:
  std::span<const float> weight_, bias_;
  std::size_t out_ = 0, in_ = 0;
  std::shared_ptr<const Packed> packed_;
};

}  // namespace plovrek::signals::nn
