// The configuration loader and validator over YAML text in either surface form.
#include <cstddef>
#include <cstdint>

#include "config/loader.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = plovrek::config::load_config(plovrek::fuzz::as_text(data, size), "fuzz.yaml");
  if (!config) (void)config.error().to_string();
  return 0;
}
