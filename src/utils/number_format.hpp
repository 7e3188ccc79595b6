#pragma once

#include <string>

namespace plovrek::utils::number_format {

// Shortest decimal text that reads back as the same value, never with an exponent,
// with ".0" appended to a whole finite value: 1.5 -> "1.5", 10.0 -> "10.0",
// 1e20 -> "100000000000000000000.0". Non-finite values print as "inf", "-inf", "NaN".
// This is the form decoding messages use for a found float.
std::string with_decimal_point(double value);
std::string with_decimal_point(float value);

// Same digits without the ".0" of a whole value: 2.0 -> "2", 0.25 -> "0.25",
// infinities "inf" and "-inf", not-a-number "NaN". Validation messages use this form.
std::string plain(double value);
std::string plain(float value);

// The compact form of JSON output: shortest round-trip digits, whole values with ".0",
// an exponent for very large or very small magnitudes: 3.0 -> "3.0", 1e16 -> "1e16",
// 1.5e-7 -> "1.5e-7", 0.001 -> "0.001". Non-finite values have no JSON form; they print
// as "inf", "-inf" and "NaN" so that messages can still name them.
std::string json(double value);
std::string json(float value);

}  // namespace plovrek::utils::number_format
