// The tokens file decoder.
#include "config/secrets/tokens_file.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"

// The result is dropped whether decoding succeeds or fails, so only a crash, hang or sanitizer
// report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)plovrek::config::secrets::decode_tokens_file(plovrek::fuzz::as_text(data, size));
  return 0;
}
