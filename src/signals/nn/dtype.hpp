#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace plovrek::signals::nn {

// Element types a weight file may hold. Float types are converted to f32 at load;
// the others are listed with their raw bytes kept.
enum class DType : std::uint8_t { F32, F16, BF16, F64, I64, I32, I16, I8, U8, Bool };

std::string_view dtype_name(DType dtype);
std::size_t dtype_size(DType dtype);
bool is_float_for_load(DType dtype);

// Safetensors spelling ("F32", "BF16", "I64", "BOOL", ...).
std::optional<DType> dtype_from_safetensors(std::string_view name);

float f16_to_f32(std::uint16_t bits);
float bf16_to_f32(std::uint16_t bits);

// Converts `count` little-endian elements of `dtype` (F32, F16 or BF16) at `bytes` to f32.
void convert_to_f32(DType dtype, const std::byte* bytes, std::size_t count, float* out);

}  // namespace plovrek::signals::nn
