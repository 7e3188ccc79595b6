#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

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

  // What a call does to the product on its way out, in the same pass over it.
  enum class Epilogue {
    None,
    GeluErf,
    GeluTanh,
    Relu,
    Accumulate,  // y += x · Wᵀ + b: a residual connection
  };

  // Layers whose outputs lie side by side in one row, as one product: query, key and value
  // projections of the same input.
  struct Part {
    std::span<const float> weight;  // [out, in]
    std::span<const float> bias;    // [out], or empty for none
    std::size_t out;
  };

  PackedLinear() = default;
  // An empty bias adds nothing.
  PackedLinear(std::span<const float> weight, std::span<const float> bias, std::size_t out,
               std::size_t in, Storage storage = Storage::InMemory);
  // The parts stacked: output columns of part p follow those of the parts before it.
  PackedLinear(std::span<const Part> parts, std::size_t in, Storage storage = Storage::InMemory);

  void apply(const float* x, std::size_t rows, float* y, Epilogue epilogue = Epilogue::None) const;

  std::size_t out() const { return out_; }
  // Whether calls take the packed product (false: ops::linear).
  bool packed() const { return packed_ != nullptr; }

  struct Packed;

 private:
  // Packs the weights for oneDNN, where it is built in and can.
  void pack(Storage storage);
  void apply_fallback(const float* x, std::size_t rows, float* y, Epilogue epilogue) const;

  std::vector<Part> parts_;
  std::span<const float> bias_;                       // every part's bias, side by side
  std::shared_ptr<const std::vector<float>> biases_;  // their copy when the parts are several
  std::size_t out_ = 0, in_ = 0;
  std::shared_ptr<const Packed> packed_;
};

}  // namespace plovrek::signals::nn
