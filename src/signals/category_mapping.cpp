/*
 * Reads a JSON object of category tables into a CategoryMapping and looks up a category by its
 * number. A file is read whole and handed to the parser, which walks the text once, key by key,
 * with a single Reader shared by the helpers. Errors come back as strings through std::expected;
 * the helpers word the cause, and the outermost parse step adds the prefix and the reader's
 * position.
 */
#include "signals/category_mapping.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "utils/json/reader.hpp"

namespace plovrek::signals {

namespace {

using utils::json::Reader;
using utils::json::ValueKind;
using Status = std::expected<void, std::string>;

// The names carry their article so that they fit straight into the message of invalid_type().
std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Boolean:
      return "a boolean";
    case ValueKind::Unsigned:
    case ValueKind::Signed:
      return "an integer";
    case ValueKind::Float:
      return "a floating point number";
    case ValueKind::String:
      return "a string";
    case ValueKind::Array:
      return "a sequence";
    case ValueKind::Object:
      return "a map";
  }
  return "a value";
}

// A string where a map belongs gives "invalid type: a string, expected a map".
std::unexpected<std::string> invalid_type(ValueKind found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", kind_name(found), expected));
}

// Peeks first, so that a wrong kind is reported with the caller's own wording of what it expected.
Status expect_object(Reader& reader, std::string_view expected) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) return invalid_type(*kind, expected);
  return reader.begin_object();
}

// A repeated key keeps its last value, and an empty object gives an empty map.
std::expected<CategoryMapping::TextMap, std::string> read_text_map(Reader& reader) {
  if (auto ok = expect_object(reader, "a map"); !ok) return std::unexpected(ok.error());
  CategoryMapping::TextMap out;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty optional, as opposed to an error, marks the end of the object.
    if (!*key) return out;
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    // Numbers, booleans and null are refused rather than turned into text.
    if (*kind != ValueKind::String) return invalid_type(*kind, "a string");
    auto value = reader.read_string();
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
}

// Accepts integers from 0 to 4294967295. Anything the reader classes as signed or floating point
// is refused, whatever its value; as in read_text_map(), the last of repeated keys wins.
std::expected<std::unordered_map<std::string, std::uint32_t>, std::string> read_index_map(
    Reader& reader) {
  if (auto ok = expect_object(reader, "a map"); !ok) return std::unexpected(ok.error());
  std::unordered_map<std::string, std::uint32_t> out;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return out;
    auto number = reader.read_number();
    if (!number) return std::unexpected(number.error());
    if (number->kind == ValueKind::Signed) {
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected u32", number->signed_value));
    }
    if (number->kind == ValueKind::Float) {
      return std::unexpected(
          fmt::format("invalid type: floating point `{}`, expected u32", number->float_value));
    }
    // 4294967295 passes and 4294967296 is refused, so the narrowing cast below cannot lose bits.
    if (number->unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected u32", number->unsigned_value));
    }
    out.insert_or_assign(std::move(**key), static_cast<std::uint32_t>(number->unsigned_value));
  }
}

// An optional text map: null stays absent.
std::expected<std::optional<CategoryMapping::TextMap>, std::string> read_optional_map(
    Reader& reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Null) {
    // The null has to be consumed, or the reader would still stand on it when decode() asks for
    // the next key.
    if (auto ok = reader.read_null(); !ok) return std::unexpected(ok.error());
    return std::nullopt;
  }
  auto map = read_text_map(reader);
  if (!map) return std::unexpected(map.error());
  return std::move(*map);
}

// Takes the fields in any order. Both index tables are required, while the descriptions and system
// prompts may be absent or null.
std::expected<CategoryMapping, std::string> decode(Reader& reader) {
  if (auto ok = expect_object(reader, "struct CategoryMapping"); !ok) {
    return std::unexpected(ok.error());
  }
  CategoryMapping mapping;
  // category_to_idx, idx_to_category, category_descriptions, category_system_prompts
  std::array<bool, 4> seen{};
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string& name = **key;
    // Indexes `seen`; -1 stands for a key that is not one of the four fields.
    int slot = -1;
    if (name == "category_to_idx") slot = 0;
    if (name == "idx_to_category") slot = 1;
    if (name == "category_descriptions") slot = 2;
    if (name == "category_system_prompts") slot = 3;
    if (slot < 0) {
      // An unknown field's value must be stepped over to reach the next key. Such fields are not
      // tracked, so repeating one is no error.
      if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
      continue;
    }
    // Refused before the second value is read, unlike repeated keys inside a map. A field given as
    // null counts as seen too.
    if (seen[slot]) return std::unexpected(fmt::format("duplicate field `{}`", name));
    seen[slot] = true;
    // Collects the failure of whichever branch runs, so that one check after them ends the
    // decoding.
    Status status;
    if (slot == 0) {
      auto map = read_index_map(reader);
      if (map)
        mapping.category_to_idx = std::move(*map);
      else
        status = std::unexpected(map.error());
    } else if (slot == 1) {
      auto map = read_text_map(reader);
      if (map)
        mapping.idx_to_category = std::move(*map);
      else
        status = std::unexpected(map.error());
    } else {
      auto map = read_optional_map(reader);
      if (!map)
        status = std::unexpected(map.error());
      else if (slot == 2)
        mapping.category_descriptions = std::move(*map);
      else
        mapping.category_system_prompts = std::move(*map);
    }
    if (!status) return std::unexpected(status.error());
  }
  // Only presence is required: an empty object passes. When both tables are absent, this one is
  // the one reported.
  if (!seen[0]) return std::unexpected(std::string("missing field `category_to_idx`"));
  if (!seen[1]) return std::unexpected(std::string("missing field `idx_to_category`"));
  return mapping;
}

}  // namespace

std::expected<CategoryMapping, std::string> CategoryMapping::parse(std::string_view text) {
  Reader reader(text);
  auto mapping = decode(reader);
  if (!mapping) {
    // The suffix is taken from the same reader right after the failure, so it describes where
    // reading stopped.
    return std::unexpected(fmt::format("failed to parse mapping JSON: {}{}", mapping.error(),
                                       reader.position_suffix()));
  }
  // A decoded mapping is returned only when the reader also accepts the end of the text.
  if (auto ok = reader.finish(); !ok) {
    return std::unexpected(
        fmt::format("failed to parse mapping JSON: {}{}", ok.error(), reader.position_suffix()));
  }
  return mapping;
}

std::expected<CategoryMapping, std::string> CategoryMapping::load_from_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, because later library calls, formatting included, may change errno.
    const int e = errno;
    return std::unexpected(fmt::format("failed to read mapping file: {} (os error {})",
                                       std::generic_category().message(e), e));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(std::string("failed to read mapping file: read error"));
  }
  // An empty file arrives here as empty text, and the parser decides the outcome.
  return parse(text.str());
}

// The table is keyed by decimal text, so 7 looks for "7" and would miss a key written "07". An
// index without an entry gives nullopt; otherwise the caller gets its own copy of the name.
std::optional<std::string> CategoryMapping::get_category_from_index(std::int32_t index) const {
  // The longest value, -2147483648, takes 11 characters, so 16 are enough. to_chars writes no
  // terminator, hence the string is built from the end pointer.
  std::array<char, 16> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), index);
  if (ec != std::errc{}) return std::nullopt;
  const auto found = idx_to_category.find(std::string(buffer.data(), end));
  if (found == idx_to_category.end()) return std::nullopt;
  return found->second;
}

}  // namespace plovrek::signals
