/*
 * Builds an upstream answer's text key, where the payload's length prefix fixes where the model
 * begins and the presence words keep an absent temperature apart from 0.
 */
#include "cache/model_cache_key.hpp"

#include <fmt/format.h>

#include "utils/siphash.hpp"

namespace plovrek::cache {

std::string ModelCacheKey::to_string_key() const {
  auto hasher = utils::SipHasher::sip13();
  hasher.write_u64_le(payload.size()).write(payload).write(model).write_u8(0xff);
  hasher.write_u64_le(temperature ? 1 : 0);
  if (temperature) hasher.write_u64_le(*temperature);
  hasher.write_u64_le(max_tokens ? 1 : 0);
  if (max_tokens) hasher.write_u32_le(*max_tokens);
  return fmt::format("model:{}:{}", model, hasher.finish());
}

}  // namespace plovrek::cache
