/*
 * Reads the value at the stream's current position as the type a record field asks for. Each
 * reader looks at the kind first and consumes the value only if it fits; a mismatch becomes a
 * message that names what was found. The optional readers take null themselves and pass the rest
 * to their required counterparts.
 */
#include "benchmark/decode/json_source.hpp"

#include "utils/decode_message.hpp"

namespace plovrek::benchmark::decode {

namespace message = utils::decode_message;
using utils::json::ValueKind;

namespace {

constexpr message::Wording kJson{message::Dialect::Json, false};

}  // namespace

std::unexpected<std::string> JsonSource::invalid_type(std::string_view expected) const {
  auto found = source_->found();
  if (!found) return std::unexpected(std::move(found.error()));
  return std::unexpected(message::invalid_type(*found, expected, kJson));
}

Decoded<std::string> JsonSource::text() const {
  auto kind = source_->kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return invalid_type(message::kExpectString);
  return source_->read_string();
}

// A null gives an empty optional and an empty string stays a present value. After the null check
// text() asks for the kind again, which relies on kind() leaving the value unread.
Decoded<std::optional<std::string>> JsonSource::optional_text() const {
  auto kind = source_->kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Null) {
    // The null has to be consumed too, or the stream would still stand on it when the next member
    // is read.
    if (auto ok = source_->read_null(); !ok) return std::unexpected(ok.error());
    return std::optional<std::string>();
  }
  auto value = text();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Decoded<std::uint64_t> JsonSource::unsigned_integer(std::uint64_t max,
                                                    std::string_view width) const {
  using message::Found;
  auto kind = source_->kind();
  if (!kind) return std::unexpected(kind.error());
  // Numbers of other kinds and digits inside quotes are a wrong type; an integer outside the range
  // is a wrong value, reported further down.
  if (*kind != ValueKind::Unsigned && *kind != ValueKind::Signed) return invalid_type(width);
  auto number = source_->read_number();
  if (!number) return std::unexpected(number.error());
  if (number->kind == ValueKind::Signed) {
    return fail(message::invalid_value(Found::signed_integer(number->signed_value), width, kJson));
  }
  // With the 32-bit maximum 4294967295, an input of 4294967296 stops here, so the narrowing cast
  // in the Unsigned codec cannot lose bits.
  if (number->unsigned_value > max) {
    return fail(
        message::invalid_value(Found::unsigned_integer(number->unsigned_value), width, kJson));
  }
  return number->unsigned_value;
}

Decoded<std::optional<std::uint64_t>> JsonSource::optional_unsigned(std::uint64_t max,
                                                                    std::string_view width) const {
  auto kind = source_->kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Null) {
    if (auto ok = source_->read_null(); !ok) return std::unexpected(ok.error());
    return std::optional<std::uint64_t>();
  }
  auto value = unsigned_integer(max, width);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

// Looks at the kind without consuming anything; decode_record then walks the same value by member
// or by element, depending on the shape returned.
Decoded<RecordShape> JsonSource::record(std::string_view expectation) const {
  auto kind = source_->kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Object) return RecordShape::Mapping;
  if (*kind == ValueKind::Array) return RecordShape::Positional;
  return invalid_type(expectation);
}

}  // namespace plovrek::benchmark::decode
