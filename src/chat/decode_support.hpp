/*
 * Reads a single JSON value from a source into a typed field, or gives back the error text. Each
 * decoder asks the source for the kind of the coming value before it reads anything, so a wrong
 * kind is reported in terms of what was expected. The optional decoders turn null into an empty
 * optional and consume it. Errors travel up unchanged through the nested decoders, and
 * decode_text, the entry for whole texts, adds the reader's position once at the end.
 */
#pragma once

// Field decoders shared by the chat records, written once over both member sources.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "utils/decode_message.hpp"
#include "utils/json/source.hpp"

namespace plovrek::chat::detail {

namespace message = utils::decode_message;
using utils::json::Status;
using utils::json::TextSource;
using utils::json::ValueKind;
using utils::json::ValueSource;

// The error is a finished message for the caller. It carries no position, since a source over a
// parsed value has none to give; decode_text appends one when the input is text.
template <class T>
using Decoded = std::expected<T, std::string>;

// Passed to every invalid_type and invalid_value message of these decoders, so that both sources
// word the same mistake alike.
inline constexpr message::Wording kJson{message::Dialect::Json, false};

template <class Source>
std::unexpected<std::string> invalid_type(Source& source, std::string_view expected) {
  // Describing the found value may itself fail. That error then replaces the type complaint,
  // because a value that cannot be read has no type to name.
  auto found = source.found();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(message::invalid_type(*found, expected, kJson));
}

// For complaints a decoder raises itself. The result converts to any Decoded<T> and to Status, so
// it can be returned from decoders and from member callbacks alike.
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

template <class Source>
Decoded<std::string> decode_string(Source& source) {
  // kind() leaves the value in place: decode_optional_string has already asked once when it hands
  // the same source over, and read_string still finds the string.
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return invalid_type(source, message::kExpectString);
  return source.read_string();
}

template <class Source>
Decoded<std::optional<std::string>> decode_optional_string(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Null) {
    // The null has to be consumed as well as recognised, or the source would still stand before it
    // when the next member is due.
    if (auto ok = source.read_null(); !ok) return std::unexpected(ok.error());
    return std::optional<std::string>();
  }
  auto text = decode_string(source);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Any number converts to the nearest double; null is "not set".
template <class Source>
Decoded<std::optional<double>> decode_optional_f64(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null:
      if (auto ok = source.read_null(); !ok) return std::unexpected(ok.error());
      return std::optional<double>();
    case ValueKind::Unsigned:
    case ValueKind::Signed:
    case ValueKind::Float: {
      auto number = source.read_number();
      if (!number) return std::unexpected(number.error());
      // The kind tells which field of the number holds the value, so each of the three is
      // converted on its own. Large integers round: 9007199254740993 becomes 9007199254740992.
      if (number->kind == ValueKind::Unsigned) {
        return std::optional<double>(static_cast<double>(number->unsigned_value));
      }
      if (number->kind == ValueKind::Signed) {
        return std::optional<double>(static_cast<double>(number->signed_value));
      }
      return std::optional<double>(number->float_value);
    }
    default:
      return invalid_type(source, message::kExpectF64);
  }
}

// Integers outside 0..4294967295 are invalid values; floats (also 100.0) are invalid types.
template <class Source>
Decoded<std::optional<std::uint32_t>> decode_optional_u32(Source& source) {
  using message::Found;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null:
      if (auto ok = source.read_null(); !ok) return std::unexpected(ok.error());
      return std::optional<std::uint32_t>();
    case ValueKind::Unsigned:
    case ValueKind::Signed: {
      auto number = source.read_number();
      if (!number) return std::unexpected(number.error());
      if (number->kind == ValueKind::Unsigned) {
        if (number->unsigned_value > kMax) {
          return fail(message::invalid_value(Found::unsigned_integer(number->unsigned_value),
                                             message::kExpectU32, kJson));
        }
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number->unsigned_value));
      }
      // A number held as signed is not necessarily negative: 7 passes and gives 7, while -1 is
      // refused. The sign is tested first, so the cast to unsigned compares a true magnitude.
      if (number->signed_value < 0 || static_cast<std::uint64_t>(number->signed_value) > kMax) {
        return fail(message::invalid_value(Found::signed_integer(number->signed_value),
                                           message::kExpectU32, kJson));
      }
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number->signed_value));
    }
    default:
      return invalid_type(source, message::kExpectU32);
  }
}

template <class Source>
Decoded<std::optional<bool>> decode_optional_bool(Source& source) {
  // Nothing is coerced: 0, 1 and "true" are invalid types here.
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Null) {
    if (auto ok = source.read_null(); !ok) return std::unexpected(ok.error());
    return std::optional<bool>();
  }
  if (*kind != ValueKind::Boolean) return invalid_type(source, message::kExpectBool);
  auto value = source.read_bool();
  if (!value) return std::unexpected(value.error());
  return std::optional<bool>(*value);
}

// "can only flatten structs and maps (got a boolean)": an `extra` that is not an object.
std::optional<std::string> flatten_error(const nlohmann::json& extra);

// Decodes a whole JSON text with `decode`, then requires the end of input; every error gets the
// reader's position.
template <class T, class Decode>
Decoded<T> decode_text(std::string_view text, Decode&& decode) {
  utils::json::Reader reader(text);
  TextSource source(reader);
  auto result = decode(source);
  // The suffix is taken after decoding has stopped, so it tells how far the reader had come when
  // the error arose.
  if (!result) return std::unexpected(result.error() + reader.position_suffix());
  // A complete value followed by more input, such as {"role":"user"} x, decodes well and is
  // refused only here.
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error() + reader.position_suffix());
  return result;
}

}  // namespace plovrek::chat::detail
