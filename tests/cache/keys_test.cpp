#include "cache/keys.hpp"

#include <gtest/gtest.h>

namespace plovrek::cache {
namespace {

TEST(EmbeddingCacheKeyTest, KnownKeysAndBoundaries) {
  EXPECT_EQ((EmbeddingCacheKey{"abc", "m", 512}.to_string_key()), "embedding:m:821663225071464465");
  EXPECT_EQ((EmbeddingCacheKey{"hello", "m", 512}.to_string_key()),
            "embedding:m:4493676905658917732");
  // The separators make the text/model boundary part of the hash; a colon stays as it is.
  auto hash_of = [](const EmbeddingCacheKey& key) {
    auto text = key.to_string_key();
    return text.substr(text.rfind(':') + 1);
  };
  EXPECT_NE(hash_of({"ab", "c", 1}), hash_of({"a", "bc", 1}));
  EXPECT_NE(hash_of({"", "", 1}), hash_of({"", "", 2}));
  EXPECT_TRUE(
      (EmbeddingCacheKey{"t", "org:model", 1}.to_string_key()).starts_with("embedding:org:model:"));
}

}  // namespace
}  // namespace plovrek::cache
