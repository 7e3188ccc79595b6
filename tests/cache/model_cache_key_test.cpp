/*
 * Pins the text form of a model cache key: a prefix, the model name as it is, and a number derived
 * from the key's parts.
 */
#include "cache/model_cache_key.hpp"

#include <gtest/gtest.h>

namespace plovrek::cache {
namespace {

TEST(ModelCacheKey, KnownKeys) {
  EXPECT_EQ((ModelCacheKey{"abc", "m", std::nullopt, std::nullopt}.to_string_key()),
            "model:m:1250653759394890035");
  EXPECT_EQ((ModelCacheKey{"abc", "m", 700, 100}.to_string_key()), "model:m:6056118887709241116");
}

TEST(ModelCacheKey, PresenceAndBoundariesAreHashed) {
  const auto key = [](ModelCacheKey k) { return k.to_string_key(); };
  // An absent temperature or token limit must not key like a 0.
  EXPECT_NE(key({"abc", "m", std::nullopt, std::nullopt}), key({"abc", "m", 0, std::nullopt}));
  EXPECT_NE(key({"abc", "m", std::nullopt, std::nullopt}), key({"abc", "m", std::nullopt, 0}));
  // Both pairs join to the same text, "abcm".
  EXPECT_NE(key({"ab", "cm", std::nullopt, std::nullopt}),
            key({"abc", "m", std::nullopt, std::nullopt}));
  EXPECT_TRUE(key({"", "a:b", std::nullopt, std::nullopt}).starts_with("model:a:b:"));
}

}  // namespace
}  // namespace plovrek::cache
