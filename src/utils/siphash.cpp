/*
 * Computes SipHash over bytes handed in piece by piece; how they are split between calls does not
 * change the hash. Bytes gather in a 64-bit little-endian word, each full word is mixed into the
 * state, and finish folds in the partial word and the length on a copy of the state. The string
 * form of write takes whole words straight from the input and leaves the odd bytes at either end
 * to write_u8. The integer writers go byte by byte, so their result does not depend on the
 * machine's byte order.
 */
#include "utils/siphash.hpp"

#include <bit>
#include <cstring>

namespace plovrek::utils {

namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                     std::uint64_t k1)
    : c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t block) {
  v3_ ^= block;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

SipHasher& SipHasher::write_u8(std::uint8_t value) {
  // The first byte lands in the lowest bits, as in a little-endian load; with two bytes pending
  // the next is shifted by 16.
  tail_ |= static_cast<std::uint64_t>(value) << (8 * tail_len_);
  ++length_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
  return *this;
}

SipHasher& SipHasher::write(std::span<const std::uint8_t> bytes) {
  return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SipHasher& SipHasher::write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // The pending word is completed first, then whole words are taken eight bytes at a time.
  for (; n > 0 && tail_len_ != 0; ++p, --n) write_u8(static_cast<std::uint8_t>(*p));
  // The state in locals for the run of whole words (the members would be stored and loaded
  // again round by round), with the one-round form of SipHash-1-3 spelled out.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Either the input is used up or the tail is empty here, so whole words can bypass tail_.
  const std::size_t words = n / 8;
  for (std::size_t w = 0; w < words; ++w, p += 8) {
    std::uint64_t block;
    std::memcpy(&block, p, sizeof block);
    if constexpr (std::endian::native == std::endian::big) block = std::byteswap(block);
    v3 ^= block;
    if (c_rounds_ == 1) {
      sip_round(v0, v1, v2, v3);
    } else {
      for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
    }
    v0 ^= block;
  }
  v0_ = v0;
  v1_ = v1;
  v2_ = v2;
  v3_ = v3;
  // Only the words taken above are added, because write_u8 counts its own bytes.
  length_ += 8 * words;
  n -= 8 * words;
  for (; n > 0; ++p, --n) write_u8(static_cast<std::uint8_t>(*p));
  return *this;
}

SipHasher& SipHasher::write_u32_le(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) write_u8(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}

SipHasher& SipHasher::write_u64_le(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most seven bytes, so the top byte is free for the length modulo 256: 300
  // bytes put 44 there.
  const std::uint64_t last = tail_ | (length_ << 56);
  v3 ^= last;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace plovrek::utils
