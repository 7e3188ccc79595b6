/*
 * Builds an embedding's text key, with 0xFF, a byte absent from valid UTF-8, keeping "ab" + "c"
 * apart from "a" + "bc".
 */
#include "cache/keys.hpp"

#include <fmt/format.h>

#include "utils/siphash.hpp"

namespace plovrek::cache {

std::string EmbeddingCacheKey::to_string_key() const {
  auto hasher = utils::SipHasher::sip13();
  hasher.write(text).write_u8(0xff).write(model).write_u8(0xff).write_u64_le(context_window);
  return fmt::format("embedding:{}:{}", model, hasher.finish());
}

}  // namespace plovrek::cache
