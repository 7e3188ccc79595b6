/*
 * Reads single YAML values into C++ types and builds the error when a kind or range does not fit.
 * The scalar readers look through tags, test the kind and then, for integers, the range; a
 * mismatch is returned as an error worded with the caller's context. Variants are read from the
 * node as it stands, because there the tag itself can be the name.
 */
#include "config/decode.hpp"

#include <limits>

namespace plovrek::config::decode {

// Describes a node for an error message: scalars bring their value along, collections only their
// kind.
Found found_of(const YamlValue& node_in) {
  const YamlValue& node = node_in.untagged();
  switch (node.kind()) {
    case YamlValue::Kind::Null:
      return Found::null();
    case YamlValue::Kind::Bool:
      return Found::boolean(node.bool_value());
    case YamlValue::Kind::Int:
      // Split by sign so that an integer above the signed 64-bit maximum is still reported with
      // its true value.
      return node.is_negative() ? Found::signed_integer(node.signed_value())
                                : Found::unsigned_integer(node.unsigned_value());
    case YamlValue::Kind::Float:
      return Found::floating(node.float_value());
    case YamlValue::Kind::String:
      return Found::string(node.text());
    case YamlValue::Kind::Seq:
      return Found::sequence();
    case YamlValue::Kind::Map:
    case YamlValue::Kind::Tagged:
      return Found::map();
  }
  return Found::null();
}

// The returned wrapper carries no value type, so readers of different result types can return it
// directly.
std::unexpected<error::YamlError> fail(std::string message) {
  return std::unexpected(error::YamlError{std::move(message), std::nullopt});
}

std::unexpected<error::YamlError> invalid_type(const YamlValue& node, std::string_view expected,
                                               const Context& context) {
  // Passing a Found instead of a node selects the overload that words the message, not this
  // function again.
  return fail(decode::invalid_type(found_of(node), expected, context.wording()));
}

std::unexpected<error::YamlError> invalid_value(const YamlValue& node, std::string_view expected,
                                                const Context& context) {
  return fail(decode::invalid_value(found_of(node), expected, context.wording()));
}

Decoded<std::string> read_string(const YamlValue& node_in, const Context& context) {
  const YamlValue& node = node_in.untagged();
  // Nothing is converted: a value parsed as the integer 123 is refused, not turned into "123".
  if (!node.is_string()) return invalid_type(node, kExpectString, context);
  return node.text();
}

Decoded<bool> read_bool(const YamlValue& node_in, const Context& context) {
  const YamlValue& node = node_in.untagged();
  if (!node.is_bool()) return invalid_type(node, kExpectBool, context);
  return node.bool_value();
}

namespace {

// A wrong kind and a wrong range give different errors. With the 32-bit maximum, a string is an
// invalid type, while -1 and 4294967296 are invalid values.
Decoded<std::uint64_t> read_unsigned(const YamlValue& node_in, std::uint64_t max,
                                     std::string_view expected, const Context& context) {
  const YamlValue& node = node_in.untagged();
  if (!node.is_int()) return invalid_type(node, expected, context);
  // The sign is tested first, so the unsigned value is not asked of a negative node.
  if (node.is_negative() || node.unsigned_value() > max)
    return invalid_value(node, expected, context);
  return node.unsigned_value();
}

}  // namespace

Decoded<std::uint64_t> read_u64(const YamlValue& node, const Context& context) {
  return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), kExpectU64, context);
}

Decoded<std::uint32_t> read_u32(const YamlValue& node, const Context& context) {
  auto v = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), kExpectU32, context);
  if (!v) return std::unexpected(std::move(v.error()));
  // The range check above makes this cast lossless.
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::size_t> read_usize(const YamlValue& node, const Context& context) {
  auto v = read_unsigned(node, std::numeric_limits<std::size_t>::max(), kExpectUsize, context);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::size_t>(*v);
}

Decoded<double> read_f64(const YamlValue& node_in, const Context& context) {
  const YamlValue& node = node_in.untagged();
  // Integers are accepted too, so 1 reads as 1.0. The dereference below relies on this check
  // having let only numbers through.
  if (!node.is_int() && !node.is_float()) return invalid_type(node, kExpectF64, context);
  return *node.as_f64();
}

Decoded<float> read_f32(const YamlValue& node_in, const Context& context) {
  const YamlValue& node = node_in.untagged();
  if (!node.is_int() && !node.is_float()) return invalid_type(node, kExpectF32, context);
  // Rounded to float precision on the way: 16777217 becomes 16777216.
  return static_cast<float>(*node.as_f64());
}

Decoded<YamlValue> read_any(const YamlValue& node, const Context&) { return node; }

// The result is a position in the spellings, so their order must match what the caller maps it to.
// Names are compared exactly, case included.
Decoded<std::size_t> read_variant(const YamlValue& node,
                                  std::span<const std::string_view> spellings,
                                  const Context& context) {
  auto lookup = [&](std::string_view name) -> Decoded<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i] == name) return i;
    }
    return fail(unknown_variant(name, spellings));
  };
  if (node.is_string()) return lookup(node.text());
  if (node.is_tagged()) {
    // The tag names the variant; a unit variant carries no value.
    const YamlValue& inner = node.tagged_value();
    // The tagged value is checked before the name, so an unknown tag that carries a value is
    // reported for the value.
    if (!inner.is_null()) return invalid_type(inner, "unit", context);
    return lookup(node.tag_name());
  }
  return invalid_type(node, "a YAML tag starting with `!`", context);
}

Decoded<std::string_view> read_key(const YamlValue& key_in, const Context& context) {
  const YamlValue& key = key_in.untagged();
  if (!key.is_string()) return invalid_type(key, kExpectFieldIdentifier, context);
  // The view does not own its characters, so it may be used only while the key node lives
  // unchanged.
  return std::string_view(key.text());
}

}  // namespace plovrek::config::decode
