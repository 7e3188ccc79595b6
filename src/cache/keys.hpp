#pragma once

#include <cstdint>
#include <string>

namespace plovrek::cache {

// The key of one text's embedding under one embedding model and context window.
struct EmbeddingCacheKey {
  std::string text;
  std::string model;
  std::uint64_t context_window = 0;

  // "embedding:{model}:{hash}": the model as held and the decimal SipHash-1-3 (zero key) of
  // text, 0xFF, model, 0xFF and the context window as 8 little-endian bytes.
  std::string to_string_key() const;
};

}  // namespace plovrek::cache
