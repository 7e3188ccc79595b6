#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::chat {

// The function a model asked to call; `arguments` is JSON text kept exactly as received.
struct ToolCallFunction {
  std::string name;
  std::string arguments;

  // Object form {"name","arguments"} or array form [name, arguments]; other members are dropped.
  static std::expected<ToolCallFunction, std::string> from_value(nlohmann::json value);
  static std::expected<ToolCallFunction, std::string> from_text(std::string_view text);

  void write_to(std::string& out) const;
  nlohmann::json to_value() const;

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

// One function invocation a model asked for. Members other than id, type and function are
// dropped on decoding.
struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;

  static std::expected<ToolCall, std::string> from_value(nlohmann::json value);
  static std::expected<ToolCall, std::string> from_text(std::string_view text);

  void write_to(std::string& out) const;
  nlohmann::json to_value() const;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The list form: "[", the calls separated by ",", "]".
void write_tool_calls(const std::vector<ToolCall>& calls, std::string& out);
nlohmann::json tool_calls_to_value(const std::vector<ToolCall>& calls);

namespace detail {

// Decoders over either member source (ValueSource or TextSource).
template <class Source>
std::expected<ToolCall, std::string> decode_tool_call(Source& source);
template <class Source>
std::expected<ToolCallFunction, std::string> decode_tool_call_function(Source& source);
// null gives absent; an array a present (possibly empty) list.
template <class Source>
std::expected<std::optional<std::vector<ToolCall>>, std::string> decode_tool_calls(Source& source);

}  // namespace detail
}  // namespace plovrek::chat
