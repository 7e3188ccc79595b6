#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plovrek::cache {

// The key of one upstream answer in the model-response cache.
struct ModelCacheKey {
  std::string payload;  // the canonical request body
  std::string model;
  std::optional<std::uint64_t> temperature;  // thousandths
  std::optional<std::uint32_t> max_tokens;

  // "model:{model}:{hash}": the model as held and the decimal SipHash-1-3 (zero key) of the
  // payload length (8 bytes), the payload, the model, 0xFF, then each optional as a presence
  // word (8 bytes, 0 or 1) followed by its value when present (8 and 4 bytes); little-endian.
  std::string to_string_key() const;
};

}  // namespace plovrek::cache
