// The PyTorch checkpoint reader over a whole file (zip archive or legacy pickle).
#include <cstddef>
#include <cstdint>

#include "fuzz/temp_file.hpp"
#include "signals/nn/pytorch.hpp"
#include "signals/nn/weight_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = plovrek::fuzz::write_temp_file(data, size, ".bin");
  auto store = plovrek::signals::nn::load_pytorch(path);
  if (!store) return 0;
  for (const auto& name : (*store)->names()) (void)(*store)->find(name);
  return 0;
}
