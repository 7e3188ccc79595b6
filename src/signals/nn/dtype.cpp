/*
 * Describes the element types of weight files and widens the 16-bit and 32-bit float ones to f32.
 * A type's spelling is mapped to a DType, whose size gives the bytes per element, and
 * convert_to_f32 then decodes the raw bytes element by element or copies them whole. The
 * half-precision decoders work on bit patterns alone, so every input value is represented exactly.
 */
#include "signals/nn/dtype.hpp"

#include <bit>
#include <cassert>
#include <cstring>

namespace plovrek::signals::nn {

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::F32:
      return "F32";
    case DType::F16:
      return "F16";
    case DType::BF16:
      return "BF16";
    case DType::F64:
      return "F64";
    case DType::I64:
      return "I64";
    case DType::I32:
      return "I32";
    case DType::I16:
      return "I16";
    case DType::I8:
      return "I8";
    case DType::U8:
      return "U8";
    case DType::Bool:
      return "BOOL";
  }
  return "?";
}

std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::F64:
    case DType::I64:
      return 8;
    case DType::F32:
    case DType::I32:
      return 4;
    case DType::F16:
    case DType::BF16:
    case DType::I16:
      return 2;
    case DType::I8:
    case DType::U8:
    case DType::Bool:
      return 1;
  }
  return 1;
}

// F64 is left out although it is a float type. This set must match the cases convert_to_f32
// handles, since it asserts on the rest.
bool is_float_for_load(DType dtype) {
  return dtype == DType::F32 || dtype == DType::F16 || dtype == DType::BF16;
}

// The match is exact and case-sensitive; an unknown spelling gives nullopt.
std::optional<DType> dtype_from_safetensors(std::string_view name) {
  static constexpr std::pair<std::string_view, DType> kNames[] = {
      {"F32", DType::F32}, {"F16", DType::F16},  {"BF16", DType::BF16}, {"F64", DType::F64},
      {"I64", DType::I64}, {"I32", DType::I32},  {"I16", DType::I16},   {"I8", DType::I8},
      {"U8", DType::U8},   {"BOOL", DType::Bool}};
  for (const auto& [text, dtype] : kNames) {
    if (text == name) return dtype;
  }
  return std::nullopt;
}

// A half has 1 sign bit, 5 exponent bits (bias 15) and 10 mantissa bits; f32 has 1, 8 (bias 127)
// and 23. Hence the mantissa moves up by 13 and the exponent grows by 112. For 0x3c00 the exponent
// 15 becomes 127, giving 1.0.
float f16_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  std::uint32_t exponent = (bits >> 10) & 0x1fu;
  std::uint32_t mantissa = bits & 0x3ffu;
  std::uint32_t out;
  if (exponent == 0x1f) {
    // Infinity and NaN: the exponent becomes all ones, and the kept mantissa bits tell the two
    // apart.
    out = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    // Keeps the sign, so -0 stays -0.
    out = sign;
  } else {
    // Subnormal half: shift until the implicit bit appears.
    exponent = 113;
    // Ends because the mantissa is non-zero here. For 0x0001 it takes 10 shifts, the exponent
    // falls from 113 to 103, and the result is 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    mantissa &= 0x3ffu;
    out = sign | (exponent << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(out);
}

// A bf16 is the upper half of an f32, so 0x3f80 becomes 0x3f800000, which is 1.0.
float bf16_to_f32(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

void convert_to_f32(DType dtype, const std::byte* bytes, std::size_t count, float* out) {
  static_assert(std::endian::native == std::endian::little);
  switch (dtype) {
    case DType::F32:
      std::memcpy(out, bytes, count * sizeof(float));
      return;
    case DType::F16:
    case DType::BF16:
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t bits;
        // Copied through memcpy because `bytes` need not be aligned for 16-bit reads.
        std::memcpy(&bits, bytes + 2 * i, 2);
        out[i] = dtype == DType::F16 ? f16_to_f32(bits) : bf16_to_f32(bits);
      }
      return;
    default:
      assert(false && "convert_to_f32 on a non-float dtype");
  }
}

}  // namespace plovrek::signals::nn
