/*
 * Turns floating-point values into text in two layouts that share one source of digits.
 * shortest_digits lets std::to_chars choose the digits and reduces them to a sign, a digit string
 * and the place of the decimal point; positional and compact then only place the point, the zeros
 * or an exponent. Both deal with non-finite values and zero first, because Digits covers neither.
 * The templates keep float and double apart, so 0.1f prints as 0.1 and not with the longer digits
 * of the nearest double.
 */
#include "utils/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace plovrek::utils::number_format {
namespace {

// The shortest round-trip digits of a finite, non-zero value: value = 0.DIGITS x 10^point.
struct Digits {
  bool negative = false;
  std::string digits;
  // Counted from before the first digit: 12.5 is digits 125 with point 2, and 0.05 is digits 5
  // with point -1.
  int point = 0;
};

template <class F>
Digits shortest_digits(F value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view text(buffer.data(),
                        ec == std::errc{} ? static_cast<size_t>(end - buffer.data()) : 0);
  Digits result;
  if (!text.empty() && text.front() == '-') {
    result.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  for (char c : mantissa) {
    if (c != '.') result.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars takes a minus sign but no plus, which to_chars writes for exponents of zero
  // and above.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Scientific text has one digit before the point and Digits has none, hence the shift: 1.25e+01
  // has exponent 1 and point 2.
  result.point = exponent + 1;
  return result;
}

template <class F>
std::string non_finite(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// Positional notation without exponent; `whole_suffix` is appended when there is no fraction.
template <class F>
std::string positional(F value, std::string_view whole_suffix) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::string(std::signbit(value) ? "-0" : "0") + std::string(whole_suffix);
  const Digits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - length), '0');
    out += whole_suffix;
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

template <class F>
std::string compact(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  // 1500 has digits 15 and point 4, so k is 2, the zeros to add. A negative k means that some
  // digits are a fraction.
  const int k = d.point - length;  // exponent of the last digit
  const int kk = d.point;
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // The smallest point written out is -4: 0.00001234 stays as it is, while a tenth of it becomes
    // 1.234e-6.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string with_decimal_point(double value) { return positional(value, ".0"); }
std::string with_decimal_point(float value) { return positional(value, ".0"); }
std::string plain(double value) { return positional(value, ""); }
std::string plain(float value) { return positional(value, ""); }
std::string json(double value) { return compact(value); }
std::string json(float value) { return compact(value); }

}  // namespace plovrek::utils::number_format
