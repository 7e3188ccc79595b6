// The pickle reader inside PyTorch checkpoints, on its own: the zip layer rarely lets a mutated
// pickle through to it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "signals/nn/pickle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)plovrek::signals::nn::read_state_dict_pickle(
      std::span(reinterpret_cast<const std::byte*>(data), size));
  return 0;
}
