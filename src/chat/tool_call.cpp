/*
 * Decodes tool calls from a parsed value or from JSON text, and writes them back in either form.
 * Both records share one field walker, which handles the object and array shapes and calls back
 * with a field index; the record's decoder decides where that field is stored. A tool call decodes
 * its function through the same walker, one level down. Writing cannot report an error here, as
 * the records consist of plain strings.
 */
#include "chat/tool_call.hpp"

#include <array>
#include <utility>

#include "chat/decode_support.hpp"
#include "utils/json/write.hpp"

namespace plovrek::chat {
namespace detail {
namespace {

// Decodes a record of string fields given as an object (any member order, unknown members
// dropped) or as an array of exactly `Fields.size()` elements. `decode_field(index, source)`
// stores one field.
template <class Source, std::size_t N, class DecodeField>
Status decode_fields(Source& source, const std::array<std::string_view, N>& fields,
                     std::string_view record, DecodeField&& decode_field) {
  // The shape is checked first, because it decides which walk is used and a source that is neither
  // object nor array must be refused with the record's name.
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Object) {
    std::array<bool, N> seen{};
    auto walked = source.for_each_member([&](std::string key, Source& member) -> Status {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != fields[i]) continue;
        // A repeated field is an error, not an overwrite. Unknown keys never reach this check, so
        // they may repeat.
        if (seen[i]) return fail(message::duplicate_field(key));
        seen[i] = true;
        return decode_field(i, member);
      }
      // An unknown member's value still has to be consumed, or a text source would not be at the
      // next member.
      return member.skip();
    });
    if (!walked) return walked;
    // Runs in the order of `fields`, not of the input, so with several fields absent the error
    // names the first one listed.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return fail(message::missing_field(fields[i]));
    }
    return {};
  }
  if (*kind == ValueKind::Array) {
    const std::string expectation =
        message::expect_struct(record) + " with " + std::to_string(N) + " elements";
    std::size_t count = 0;
    auto walked = source.for_each_element([&](Source& element) -> Status {
      // Reached when one element too many arrives: for a record of two fields, the third element
      // finds count at 2. Text is read front to back, so its error speaks of trailing characters,
      // while a value can report the length of its whole array.
      if (count == N) {
        if constexpr (Source::kFromText) {
          return fail("trailing characters");
        } else {
          return fail(message::invalid_length(source.length(), "fewer elements in array"));
        }
      }
      // The field index is the count before this element, so ["f", "{}"] as a function stores "f"
      // as field 0, the name, and "{}" as field 1, the arguments. Afterwards count is the number
      // of elements seen.
      return decode_field(count++, element);
    });
    if (!walked) return walked;
    // Too few elements: one element for a two-field record fails with length 1 against an
    // expectation ending in "with 2 elements".
    if (count < N) return fail(message::invalid_length(count, expectation));
    return {};
  }
  return invalid_type(source, message::expect_struct(record));
}

}  // namespace

template <class Source>
std::expected<ToolCallFunction, std::string> decode_tool_call_function(Source& source) {
  // The order is part of the array form and of the callback below, which takes index 0 as the name
  // and the other as the arguments.
  static constexpr std::array<std::string_view, 2> kFields{"name", "arguments"};
  ToolCallFunction function;
  auto ok = decode_fields(source, kFields, "ToolCallFunction",
                          [&](std::size_t index, Source& field) -> Status {
                            auto text = decode_string(field);
                            if (!text) return std::unexpected(text.error());
                            (index == 0 ? function.name : function.arguments) = std::move(*text);
                            return {};
                          });
  if (!ok) return std::unexpected(ok.error());
  return function;
}

template <class Source>
std::expected<ToolCall, std::string> decode_tool_call(Source& source) {
  // Position 2 is the nested function; the callback tests for that number, so moving an entry here
  // means changing the tests there too.
  static constexpr std::array<std::string_view, 3> kFields{"id", "type", "function"};
  ToolCall call;
  auto ok =
      decode_fields(source, kFields, "ToolCall", [&](std::size_t index, Source& field) -> Status {
        if (index == 2) {
          auto function = decode_tool_call_function(field);
          if (!function) return std::unexpected(function.error());
          call.function = std::move(*function);
          return {};
        }
        auto text = decode_string(field);
        if (!text) return std::unexpected(text.error());
        (index == 0 ? call.id : call.type) = std::move(*text);
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  return call;
}

template <class Source>
std::expected<std::optional<std::vector<ToolCall>>, std::string> decode_tool_calls(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  // An explicit null succeeds as an absent list, whereas [] gives a present, empty one. The null
  // is read, not just looked at, so that the source moves past it.
  if (*kind == ValueKind::Null) {
    if (auto ok = source.read_null(); !ok) return std::unexpected(ok.error());
    return std::optional<std::vector<ToolCall>>();
  }
  if (*kind != ValueKind::Array) return invalid_type(source, message::kExpectSequence);
  std::vector<ToolCall> calls;
  // The first bad call fails the whole list; the calls decoded before it are discarded.
  auto ok = source.for_each_element([&](Source& element) -> Status {
    auto call = decode_tool_call(element);
    if (!call) return std::unexpected(call.error());
    calls.push_back(std::move(*call));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return std::optional<std::vector<ToolCall>>(std::move(calls));
}

// The template bodies live in this source file, so other files can link only against the versions
// instantiated here. A new kind of source needs its own three lines.
template std::expected<ToolCall, std::string> decode_tool_call(ValueSource&);
template std::expected<ToolCall, std::string> decode_tool_call(TextSource&);
template std::expected<ToolCallFunction, std::string> decode_tool_call_function(ValueSource&);
template std::expected<ToolCallFunction, std::string> decode_tool_call_function(TextSource&);
template std::expected<std::optional<std::vector<ToolCall>>, std::string> decode_tool_calls(
    ValueSource&);
template std::expected<std::optional<std::vector<ToolCall>>, std::string> decode_tool_calls(
    TextSource&);

}  // namespace detail

std::expected<ToolCallFunction, std::string> ToolCallFunction::from_value(nlohmann::json value) {
  detail::ValueSource source(value);
  return detail::decode_tool_call_function(source);
}

std::expected<ToolCallFunction, std::string> ToolCallFunction::from_text(std::string_view text) {
  return detail::decode_text<ToolCallFunction>(
      text, [](detail::TextSource& source) { return detail::decode_tool_call_function(source); });
}

// `arguments` goes out as a JSON string even when it holds JSON itself, so the receiver gets the
// text back and parses it on its own.
void ToolCallFunction::write_to(std::string& out) const {
  out.append("{\"name\":");
  utils::json::write_string(name, out);
  out.append(",\"arguments\":");
  utils::json::write_string(arguments, out);
  out.push_back('}');
}

// nlohmann::json sorts object keys, so dumping this value puts "arguments" before "name", the
// reverse of write_to(). Compare the two outputs as JSON, not as bytes.
nlohmann::json ToolCallFunction::to_value() const {
  return nlohmann::json{{"name", name}, {"arguments", arguments}};
}

std::expected<ToolCall, std::string> ToolCall::from_value(nlohmann::json value) {
  detail::ValueSource source(value);
  return detail::decode_tool_call(source);
}

std::expected<ToolCall, std::string> ToolCall::from_text(std::string_view text) {
  return detail::decode_text<ToolCall>(
      text, [](detail::TextSource& source) { return detail::decode_tool_call(source); });
}

// Fixes the order as id, type, function; the value form sorts them as function, id, type.
void ToolCall::write_to(std::string& out) const {
  out.append("{\"id\":");
  utils::json::write_string(id, out);
  out.append(",\"type\":");
  utils::json::write_string(type, out);
  out.append(",\"function\":");
  function.write_to(out);
  out.push_back('}');
}

nlohmann::json ToolCall::to_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = id;
  value["type"] = type;
  value["function"] = function.to_value();
  return value;
}

void write_tool_calls(const std::vector<ToolCall>& calls, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The comma goes before every call but the first, so an empty list comes out as [] and there
    // is no trailing comma.
    if (i > 0) out.push_back(',');
    calls[i].write_to(out);
  }
  out.push_back(']');
}

nlohmann::json tool_calls_to_value(const std::vector<ToolCall>& calls) {
  // Created as an array explicitly: a default nlohmann::json is null, and an empty list would then
  // come out as null instead of [].
  nlohmann::json array = nlohmann::json::array();
  for (const auto& call : calls) array.push_back(call.to_value());
  return array;
}

}  // namespace plovrek::chat
