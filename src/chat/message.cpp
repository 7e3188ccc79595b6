/*
 * Decodes chat messages from JSON and encodes them again, each way both as text and as a parsed
 * value. decode_messages calls decode_message per element, which hands role and content to their
 * own decoders and gathers unknown members in `extra`. The encoders write the named members and
 * then flatten `extra` back beside them, so members this code does not know survive a round trip.
 * Since the templates serve both kinds of source, a change to a decoder affects from_value and
 * from_text together.
 */
#include "chat/message.hpp"

#include <array>
#include <utility>

#include "chat/decode_support.hpp"
#include "utils/json/write.hpp"

namespace plovrek::chat {
namespace {

// The position of a name is the numeric value of its MessageRole: role_name indexes with the role
// and role_from_name casts the index back. The order must therefore match the enumeration, and a
// new role needs an entry at its own index.
constexpr std::array<std::string_view, 5> kRoleNames{"system", "user", "assistant", "tool",
                                                     "developer"};
// The single answer to every content of the wrong shape, whether the content itself or one of its
// parts is at fault.
constexpr std::string_view kUntaggedContent =
    "data did not match any variant of untagged enum MessageContent";

// The string of a "text" part, or null where the part has none.
const std::string* part_text(const ContentPart& part) {
  // The pointer refers into the part and holds as long as the part is unchanged. A "text" part
  // whose text is, say, a number counts as having none.
  if (part.type != "text" || !part.extra.is_object()) return nullptr;
  auto found = part.extra.find("text");
  if (found == part.extra.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::string_view role_name(MessageRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<MessageRole> role_from_name(std::string_view name) {
  // The match is exact and case-sensitive, so "User" finds no role.
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<MessageRole>(i);
  }
  return std::nullopt;
}

namespace detail {
namespace {

Decoded<MessageRole> role_variant(std::string_view name) {
  if (auto role = role_from_name(name)) return *role;
  // The message is given the whole name table, so the accepted roles it is built from follow the
  // table.
  return fail(message::unknown_variant(name, kRoleNames));
}

// The role's one-key object form {"user": null}: the value under the key must be null.
template <class Source>
Status expect_unit(Source& value) {
  auto kind = value.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Null) return invalid_type(value, "unit");
  return value.read_null();
}

// One element of a content list. Absent when the element is not a valid part (not an object,
// `type` missing, repeated or not a string); the element is read whole either way, so a syntax
// error in it is still reported as such.
template <class Source>
Decoded<std::optional<ContentPart>> try_content_part(Source& source) {
  // Two levels of result: an error means that reading failed and ends the decoding, while an empty
  // optional means that the element was readable but is no part.
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) {
    // Reads past the element, so that the walk over the list can go on to the next one.
    if (auto ok = source.skip(); !ok) return std::unexpected(ok.error());
    return std::optional<ContentPart>();
  }
  ContentPart part;
  bool has_type = false;
  bool valid = true;
  auto walked = source.for_each_member([&](std::string key, Source& member) -> Status {
    if (key == "type") {
      if (has_type) {
        // Sets a flag and returns success. An error returned here would end the walk and reach the
        // client in place of the untagged content message.
        valid = false;
        return {};
      }
      has_type = true;
      auto member_kind = member.kind();
      if (!member_kind) return std::unexpected(member_kind.error());
      if (*member_kind != ValueKind::String) {
        valid = false;
        return {};
      }
      auto text = member.read_string();
      if (!text) return std::unexpected(text.error());
      part.type = std::move(*text);
      return {};
    }
    auto value = member.read_value();
    if (!value) return std::unexpected(value.error());
    // Other members are kept as they are, and for a repeated key the last value stands.
    part.extra[std::move(key)] = std::move(*value);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // {"text":"hi"} ends here, having no type.
  if (!valid || !has_type) return std::optional<ContentPart>();
  return std::optional<ContentPart>(std::move(part));
}

}  // namespace

// Accepts "user" as well as {"user": null}. The two sources part ways after the string form,
// because they report a wrong shape with different messages.
template <class Source>
Decoded<MessageRole> decode_role(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::String) {
    auto name = source.read_string();
    if (!name) return std::unexpected(name.error());
    return role_variant(*name);
  }
  if constexpr (Source::kFromText) {
    // From text only the exact shape {"<role>": null} is an enumeration value; anything else is
    // not a value the reader expected here.
    if (*kind != ValueKind::Object) return fail("expected value");
    std::optional<MessageRole> role;
    auto walked = source.for_each_member([&](std::string key, Source& value) -> Status {
      // A second key is refused as soon as it appears, since from text the number of members is
      // not known before the walk.
      if (role) return fail("expected value");
      auto variant = role_variant(key);
      if (!variant) return std::unexpected(variant.error());
      role = *variant;
      return expect_unit(value);
    });
    if (!walked) return std::unexpected(walked.error());
    // Reached by {}, whose walk succeeds without setting a role.
    if (!role) return fail("expected value");
    return *role;
  } else {
    if (*kind != ValueKind::Object) return invalid_type(source, "string or map");
    if (source.length() != 1) {
      return fail(message::invalid_value(message::Found::map(), "map with a single key", kJson));
    }
    // A mere placeholder: the length check ensures one member, whose callback either sets the role
    // or fails, so this User is not returned by default.
    MessageRole role = MessageRole::User;
    auto walked = source.for_each_member([&](std::string key, Source& value) -> Status {
      auto variant = role_variant(key);
      if (!variant) return std::unexpected(variant.error());
      role = *variant;
      return expect_unit(value);
    });
    if (!walked) return std::unexpected(walked.error());
    return role;
  }
}

// A string becomes text content and a list becomes parts; an empty list is valid and gives no
// parts. Null is refused as a wrong shape, which is why decode_message deals with it before
// calling.
template <class Source>
Decoded<MessageContent> decode_content(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::String) {
    auto text = source.read_string();
    if (!text) return std::unexpected(text.error());
    return MessageContent::text(std::move(*text));
  }
  if (*kind != ValueKind::Array) {
    // The value is read through before it is refused, so a syntax error inside it is reported
    // ahead of the shape complaint.
    if (auto ok = source.skip(); !ok) return std::unexpected(ok.error());
    return fail(std::string(kUntaggedContent));
  }
  std::vector<ContentPart> parts;
  bool valid = true;
  auto walked = source.for_each_element([&](Source& element) -> Status {
    auto part = try_content_part(element);
    if (!part) return std::unexpected(part.error());
    if (!*part) {
      // The walk continues after a bad part, since a later element may hold a syntax error, which
      // takes precedence. Parts are no longer collected because the list will be refused anyway.
      valid = false;
    } else if (valid) {
      parts.push_back(std::move(**part));
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!valid) return fail(std::string(kUntaggedContent));
  return MessageContent::parts(std::move(parts));
}

template <class Source>
Decoded<ChatMessage> decode_message(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object)
    return invalid_type(source, message::expect_struct("ChatMessage"));
  ChatMessage result;
  bool has_role = false, has_content = false, has_tool_calls = false, has_tool_call_id = false;
  // Turns a repeated named member into an error. Keys that end up in `extra` do not pass through
  // it, so there the last value wins.
  const auto once = [](bool& seen, std::string_view key) -> Status {
    if (seen) return fail(message::duplicate_field(key));
    seen = true;
    return {};
  };
  auto walked = source.for_each_member([&](std::string key, Source& member) -> Status {
    if (key == "role") {
      if (auto ok = once(has_role, key); !ok) return ok;
      auto role = decode_role(member);
      if (!role) return std::unexpected(role.error());
      result.role = *role;
      return {};
    }
    if (key == "content") {
      if (auto ok = once(has_content, key); !ok) return ok;
      auto member_kind = member.kind();
      if (!member_kind) return std::unexpected(member_kind.error());
      // Null leaves the content unset yet counts as seen: "content":null followed by
      // "content":"hi" is a duplicate field.
      if (*member_kind == ValueKind::Null) return member.read_null();
      auto content = decode_content(member);
      if (!content) return std::unexpected(content.error());
      result.content = std::move(*content);
      return {};
    }
    if (key == "tool_calls") {
      if (auto ok = once(has_tool_calls, key); !ok) return ok;
      auto calls = decode_tool_calls(member);
      if (!calls) return std::unexpected(calls.error());
      result.tool_calls = std::move(*calls);
      return {};
    }
    if (key == "tool_call_id") {
      if (auto ok = once(has_tool_call_id, key); !ok) return ok;
      auto id = decode_optional_string(member);
      if (!id) return std::unexpected(id.error());
      result.tool_call_id = std::move(*id);
      return {};
    }
    auto value = member.read_value();
    if (!value) return std::unexpected(value.error());
    // Only keys not handled above get here, so a decoded `extra` cannot hold a second role,
    // content, tool_calls or tool_call_id.
    result.extra[std::move(key)] = std::move(*value);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Can be decided only after the walk, as members may come in any order. Role is the sole
  // required member; {"role":"user"} is a whole message.
  if (!has_role) return fail(message::missing_field("role"));
  return result;
}

template <class Source>
Decoded<std::vector<ChatMessage>> decode_messages(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Array) return invalid_type(source, message::kExpectSequence);
  std::vector<ChatMessage> messages;
  // The first message that fails ends the walk, and its error becomes that of the list. An empty
  // list is accepted.
  auto walked = source.for_each_element([&](Source& element) -> Status {
    auto decoded = decode_message(element);
    if (!decoded) return std::unexpected(decoded.error());
    messages.push_back(std::move(*decoded));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return messages;
}

// The template bodies are in this source file, so other files can link only to the instances named
// here. Another type of source needs its own set of lines.
template Decoded<MessageRole> decode_role(ValueSource&);
template Decoded<MessageRole> decode_role(TextSource&);
template Decoded<MessageContent> decode_content(ValueSource&);
template Decoded<MessageContent> decode_content(TextSource&);
template Decoded<ChatMessage> decode_message(ValueSource&);
template Decoded<ChatMessage> decode_message(TextSource&);
template Decoded<std::vector<ChatMessage>> decode_messages(ValueSource&);
template Decoded<std::vector<ChatMessage>> decode_messages(TextSource&);

std::optional<std::string> flatten_error(const nlohmann::json& extra) {
  using T = nlohmann::json::value_t;
  const char* got = nullptr;
  // Each kind but object and null sets `got`, which the return below relies on. There is no
  // default, so a new kind must be given its own case.
  switch (extra.type()) {
    case T::object:
    case T::null:
      return std::nullopt;
    case T::boolean:
      got = "a boolean";
      break;
    case T::number_integer:
    case T::number_unsigned:
      got = "an integer";
      break;
    case T::number_float:
      got = "a float";
      break;
    case T::string:
      got = "a string";
      break;
    case T::array:
      got = "a sequence";
      break;
    case T::binary:
    case T::discarded:
      got = "bytes";
      break;
  }
  return std::string("can only flatten structs and maps (got ") + got + ")";
}

// Each member begins with a comma, so the caller must already have written a member of the open
// object: {"a":1} appends ,"a":1. The braces are the caller's.
std::expected<void, std::string> write_flattened(const nlohmann::json& extra, std::string& out) {
  if (auto error = flatten_error(extra)) return std::unexpected(std::move(*error));
  if (extra.is_null()) return {};
  for (const auto& [key, value] : extra.get_ref<const nlohmann::json::object_t&>()) {
    out.push_back(',');
    utils::json::write_string(key, out);
    out.push_back(':');
    utils::json::write(value, out);
  }
  return {};
}

std::expected<void, std::string> insert_flattened(const nlohmann::json& extra,
                                                  nlohmann::json& object) {
  if (auto error = flatten_error(extra)) return std::unexpected(std::move(*error));
  if (extra.is_null()) return {};
  for (const auto& [key, value] : extra.get_ref<const nlohmann::json::object_t&>()) {
    // Assignment replaces a member of the same name, so on a clash the value from `extra` wins.
    object[key] = value;
  }
  return {};
}

}  // namespace detail

std::optional<std::string> MessageContent::extract_text() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  // Stays empty until a text part turns up, which keeps "no text at all" apart from a text part
  // that is blank. Other parts are passed over and add no newline.
  std::optional<std::string> joined;
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    const std::string* text = part_text(part);
    if (text == nullptr) continue;
    if (joined) {
      joined->push_back('\n');
      joined->append(*text);
    } else {
      joined = *text;
    }
  }
  return joined;
}

// The length extract_text() would return, without building the string; the two must change
// together. Parts "ab" and "cde" give 2 + 1 + 3 = 6.
std::optional<std::size_t> MessageContent::text_size() const {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size();
  std::optional<std::size_t> size;
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    const std::string* text = part_text(part);
    if (text == nullptr) continue;
    size = size ? *size + 1 + text->size() : text->size();  // joined with "\n"
  }
  return size;
}

// Writes the type first and the extras after it. When an extra cannot be flattened, `out` keeps
// what was appended up to then, so the caller has to discard or cut it.
std::expected<void, std::string> MessageContent::write_to(std::string& out) const {
  if (const auto* text = std::get_if<std::string>(&value)) {
    utils::json::write_string(*text, out);
    return {};
  }
  out.push_back('[');
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"type\":");
    utils::json::write_string(part.type, out);
    if (auto ok = detail::write_flattened(part.extra, out); !ok) return ok;
    out.push_back('}');
  }
  out.push_back(']');
  return {};
}

std::expected<nlohmann::json, std::string> MessageContent::to_value() const {
  if (const auto* text = std::get_if<std::string>(&value)) return nlohmann::json(*text);
  nlohmann::json array = nlohmann::json::array();
  for (const auto& part : std::get<std::vector<ContentPart>>(value)) {
    nlohmann::json object = nlohmann::json::object();
    // Set before the extras go in, in the same order of precedence as for a message.
    object["type"] = part.type;
    if (auto ok = detail::insert_flattened(part.extra, object); !ok) {
      return std::unexpected(ok.error());
    }
    array.push_back(std::move(object));
  }
  return array;
}

// Decodes an already parsed value, so its errors carry no position.
std::expected<ChatMessage, std::string> ChatMessage::from_value(nlohmann::json value) {
  detail::ValueSource source(value);
  return detail::decode_message(source);
}

// Requires the text to hold exactly one message; errors end with the reader's position.
std::expected<ChatMessage, std::string> ChatMessage::from_text(std::string_view text) {
  return detail::decode_text<ChatMessage>(
      text, [](detail::TextSource& source) { return detail::decode_message(source); });
}

// Role comes first and is always present, which lets every later member start with its comma. An
// error from the content or the extras leaves the unfinished object in `out`.
std::expected<void, std::string> ChatMessage::write_to(std::string& out) const {
  out.append("{\"role\":");
  utils::json::write_string(role_name(role), out);
  if (content) {
    out.append(",\"content\":");
    if (auto ok = content->write_to(out); !ok) return ok;
  }
  if (tool_calls) {
    out.append(",\"tool_calls\":");
    write_tool_calls(*tool_calls, out);
  }
  if (tool_call_id) {
    out.append(",\"tool_call_id\":");
    utils::json::write_string(*tool_call_id, out);
  }
  if (auto ok = detail::write_flattened(extra, out); !ok) return ok;
  out.push_back('}');
  return {};
}

std::expected<nlohmann::json, std::string> ChatMessage::to_value() const {
  nlohmann::json object = nlohmann::json::object();
  object["role"] = std::string(role_name(role));
  if (content) {
    auto value = content->to_value();
    if (!value) return value;
    object["content"] = std::move(*value);
  }
  // Unset members are left out, as in write_to. An empty list of tool calls is a set one and is
  // kept.
  if (tool_calls) object["tool_calls"] = tool_calls_to_value(*tool_calls);
  if (tool_call_id) object["tool_call_id"] = *tool_call_id;
  if (auto ok = detail::insert_flattened(extra, object); !ok) return std::unexpected(ok.error());
  return object;
}

// Stops at the first message that cannot be written, leaving the open list in `out`. No messages
// give [].
std::expected<void, std::string> write_messages(const std::vector<ChatMessage>& messages,
                                                std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto ok = messages[i].write_to(out); !ok) return ok;
  }
  out.push_back(']');
  return {};
}

std::expected<nlohmann::json, std::string> messages_to_value(
    const std::vector<ChatMessage>& messages) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& message : messages) {
    auto value = message.to_value();
    // Passes the failure on and drops the values built so far, so a caller gets the full list or
    // none.
    if (!value) return value;
    array.push_back(std::move(*value));
  }
  return array;
}

}  // namespace plovrek::chat
