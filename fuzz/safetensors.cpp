// The safetensors reader over a whole file.
#include "signals/nn/safetensors.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz/temp_file.hpp"
#include "signals/nn/weight_store.hpp"

// A file that loads has every listed name looked up again, so the store's lookup also runs on
// whatever the reader accepted from mutated bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = plovrek::fuzz::write_temp_file(data, size, ".safetensors");
  auto store = plovrek::signals::nn::load_safetensors(path);
  if (!store) return 0;
  for (const auto& name : (*store)->names()) (void)(*store)->find(name);
  return 0;
}
