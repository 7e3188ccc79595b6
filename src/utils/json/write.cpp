/*
 * Turns parsed JSON values into compact text, appended to a string the caller owns, so earlier
 * content stays in front. The recursive writer walks containers and passes keys, strings and
 * floats to the same helpers that outside callers can use. The override merge writes its keys and
 * values through those functions too, so a member it leaves alone comes out as in a plain write.
 * No state is kept between calls.
 */
#include "utils/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "utils/json/string_runs.hpp"
#include "utils/number_format.hpp"
#include "utils/utf8.hpp"

namespace plovrek::utils::json {
namespace {

constexpr std::size_t kReserveForStringsAbove = 64 * 1024;

template <class Integer>
void write_integer(Integer value, std::string& out) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so the conversion always fits and `ec` needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for a long string and a little more, so that the text holding it is not left with up to
  // twice its size by repeated growth.
  if (text.size() > kReserveForStringsAbove) {
    // For 80000 bytes and an empty `out` this asks for 80000 + 10000 + 64 = 90064. The extra
    // eighth leaves room for escapes; a text with more of them still grows the string as usual.
    out.reserve(out.size() + text.size() + text.size() / 8 + 64);
  }
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // The run may be empty. Whatever stopped it is handled below and advances `i` by one byte, so
    // the loop always makes progress.
    const std::size_t run_end = detail::plain_run_end(text, i);
    out.append(text.data() + i, run_end - i);
    i = run_end;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {  // ill-formed UTF-8: the run stopped at it
      // One U+FFFD per bad byte, with the scan resuming at the very next byte: FF FE gives two of
      // them, as in replace_invalid_utf8().
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:  // the other control characters
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void write_float(double value, std::string& out) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  out.append(number_format::json(value));
}

void write(const nlohmann::json& value, std::string& out) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write(member, out);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write(element, out);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string:
      write_string(value.get_ref<const json::string_t&>(), out);
      return;
    case json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit in an
    // int64_t.
    case json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return;
    case json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return;
    case json::value_t::number_float:
      write_float(value.get<double>(), out);
      return;
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      out.append("null");
      return;
  }
}

std::string to_text(const nlohmann::json& value) {
  std::string out;
  write(value, out);
  return out;
}

// Merges two key-sorted sequences in one pass. Unsorted overrides break it: members a, b with
// overrides b, a would write a twice.
void write_with_overrides(const nlohmann::json& value, std::span<const MemberOverride> overrides,
                          std::string& out) {
  using nlohmann::json;
  if (!value.is_object()) {
    write(value, out);
    return;
  }
  const auto& members = value.get_ref<const json::object_t&>();
  auto member = members.begin();
  auto override = overrides.begin();
  bool first = true;
  // `first` changes only when something is written, so leaving out the first member leaves no
  // stray comma.
  const auto emit = [&](std::string_view key, const json& written) {
    if (!first) out.push_back(',');
    first = false;
    write_string(key, out);
    out.push_back(':');
    write(written, out);
  };
  out.push_back('{');
  while (member != members.end() || override != overrides.end()) {
    // With members a, c and overrides b, c: a is taken, b is emitted before c, then the equal keys
    // go to the override.
    const bool take_member =
        override == overrides.end() ||
        (member != members.end() && std::string_view(member->first) < override->key);
    if (take_member) {
      emit(member->first, member->second);
      ++member;
      continue;
    }
    // Steps past the replaced member even when the override is null, which is how a key gets
    // removed.
    if (member != members.end() && std::string_view(member->first) == override->key) ++member;
    if (override->value != nullptr) emit(override->key, *override->value);
    ++override;
  }
  out.push_back('}');
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const std::size_t length = utils::utf8_sequence_length(text, i);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace plovrek::utils::json
