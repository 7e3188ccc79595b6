// The tokenizer.json reader, then an encode of a short text with the loaded tokenizer. The input
// is the file text, optionally followed by a 0 byte and the text to encode.
#include "signals/tokenizer/tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.hpp"

using plovrek::signals::tokenizer::Tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = plovrek::fuzz::as_text(data, size);
  const auto split = input.find('\0');
  const auto file = input.substr(0, split);
  const std::string text(split == input.npos ? "Hello, wörld! 123 ünïcode 😀 test"
                                             : input.substr(split + 1));
  auto tokenizer = Tokenizer::from_json(file);
  if (!tokenizer) return 0;
  (void)tokenizer->encode(text);
  (void)tokenizer->encode(text, 8);
  const std::string batch[] = {text, "a"};
  (void)tokenizer->encode_batch(batch, 4);
  return 0;
}
