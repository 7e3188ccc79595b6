#include "utils/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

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

TEST(SipHasherTest, WordWritesEqualByteWrites) {
  // Every length and starting offset around the eight-byte words the writer takes whole.
  std::string text;
  for (int i = 0; i < 40; ++i) text.push_back(static_cast<char>('a' + i * 7 % 26));
  for (std::size_t offset = 0; offset < 9; ++offset) {
    for (std::size_t length = 0; offset + length <= text.size(); ++length) {
      auto bytewise = SipHasher::sip13();
      for (std::size_t i = 0; i < offset + length; ++i) {
        bytewise.write_u8(static_cast<std::uint8_t>(text[i]));
      }
      auto wordwise = SipHasher::sip13();
      wordwise.write(std::string_view(text).substr(0, offset));
      wordwise.write(std::string_view(text).substr(offset, length));
      EXPECT_EQ(wordwise.finish(), bytewise.finish()) << offset << "+" << length;
    }
  }
}

}  // namespace
}  // namespace plovrek::utils
