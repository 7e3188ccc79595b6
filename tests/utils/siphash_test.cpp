#include "utils/siphash.hpp"

#include <gtest/gtest.h>

#include <array>

namespace plovrek::utils {
namespace {

TEST(SipHasherTest, ReferenceVectors) {
  // SipHash-2-4 with key 00..0f over the 15 bytes 00..0e (reference test vector).
  std::array<std::uint8_t, 15> bytes{};
  for (std::uint8_t i = 0; i < bytes.size(); ++i) bytes[i] = i;
  SipHasher h24(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  EXPECT_EQ(h24.write(bytes).finish(), 0xa129ca6149be45e5ULL);

  // SipHash-1-3 with zero keys, as CPython's bytes hash with PYTHONHASHSEED=0.
  EXPECT_EQ(SipHasher::sip13().write("hello").finish(), 16350172494705860510ULL);
}

TEST(SipHasherTest, SplitWritesEqualOneWrite) {
  auto whole = SipHasher::sip13().write("0123456789abcdefXYZ").finish();
  auto split = SipHasher::sip13().write("0123").write("456789abcdefX").write("YZ").finish();
  EXPECT_EQ(whole, split);
  EXPECT_NE(whole, SipHasher::sip13().write("0123456789abcdefXY").finish());
}

}  // namespace
}  // namespace plovrek::utils
