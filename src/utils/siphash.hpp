#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace plovrek::utils {

// Streaming SipHash with the compression and finalisation rounds as parameters. The cache keys
// use SipHash-1-3 with an all-zero key (`SipHasher::sip13()`), which gives the same hash in every
// process.
class SipHasher {
 public:
  SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1);
  static SipHasher sip13() { return SipHasher(1, 3, 0, 0); }

  SipHasher& write(std::span<const std::uint8_t> bytes);
  SipHasher& write(std::string_view bytes);
  SipHasher& write_u8(std::uint8_t value);
  SipHasher& write_u32_le(std::uint32_t value);
  SipHasher& write_u64_le(std::uint64_t value);

  // The hash of everything written so far; the hasher is left unchanged.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  int c_rounds_;
  int d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  int tail_len_ = 0;          // 0..7
  std::uint64_t length_ = 0;  // total bytes written
};

}  // namespace plovrek::utils
