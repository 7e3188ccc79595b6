/*
 * Reads a chat completion request from JSON and writes it back as text or as a value. One decoder
 * template serves both a parsed value and raw text, so the two inputs follow the same field rules.
 * Named members go to typed fields and the others to `extra`, which both writers add last. An
 * error from a nested decoder or writer is passed up unchanged.
 */
#include "chat/request.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "chat/decode_support.hpp"
#include "utils/json/write.hpp"

namespace plovrek::chat {
namespace {

using detail::Decoded;
using detail::fail;
using detail::Status;
using detail::ValueKind;
namespace message = detail::message;

template <class Source>
Decoded<ChatCompletionRequest> decode_request(Source& source) {
  auto kind = source.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) {
    return detail::invalid_type(source, message::expect_struct("ChatCompletionRequest"));
  }
  ChatCompletionRequest request;
  // The enumerators are indexes into kNames and `seen`, so both lists must keep the same order,
  // and a new field needs an entry in each, a larger array size and a case in the switch.
  enum Field { kModel, kMessages, kTemperature, kTopP, kMaxTokens, kMaxCompletionTokens, kStream };
  static constexpr std::array<std::string_view, 7> kNames{
      "model", "messages", "temperature", "top_p", "max_tokens", "max_completion_tokens", "stream"};
  std::array<bool, 7> seen{};

  // Unknown members are kept in arrival order; inserting them at the end lets the later of two
  // equal keys win.
  std::vector<std::pair<std::string, nlohmann::json>> pending;

  auto walked = source.for_each_member([&](std::string key, Source& member) -> Status {
    // kNames.size() stands for "no match": "top_p" ends as 3, while an unknown "user" stays at 7
    // and is kept for `extra`.
    std::size_t field = kNames.size();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == key) field = i;
    }
    if (field == kNames.size()) {
      auto value = member.read_value();
      if (!value) return std::unexpected(value.error());
      pending.emplace_back(std::move(key), std::move(*value));
      return {};
    }
    // Applies to named members only, and is checked before decoding, so a second "model" fails
    // whatever its value is.
    if (seen[field]) return fail(message::duplicate_field(key));
    seen[field] = true;
    // Lets each case decode and assign in one step: a failed decode returns its error and leaves
    // the target as it was.
    const auto store = [](auto& target, auto decoded) -> Status {
      if (!decoded) return std::unexpected(decoded.error());
      target = std::move(*decoded);
      return {};
    };
    switch (field) {
      case kModel:
        return store(request.model, detail::decode_string(member));
      case kMessages:
        return store(request.messages, detail::decode_messages(member));
      case kTemperature:
        return store(request.temperature, detail::decode_optional_f64(member));
      case kTopP:
        return store(request.top_p, detail::decode_optional_f64(member));
      case kMaxTokens:
        return store(request.max_tokens, detail::decode_optional_u32(member));
      case kMaxCompletionTokens:
        return store(request.max_completion_tokens, detail::decode_optional_u32(member));
      case kStream:
        return store(request.stream, detail::decode_optional_bool(member));
    }
    return {};
  });
  // An error inside the walk wins over a missing member. When both required members are absent,
  // the error names "model", as it is checked first.
  if (!walked) return std::unexpected(walked.error());
  if (!seen[kModel]) return fail(message::missing_field("model"));
  if (!seen[kMessages]) return fail(message::missing_field("messages"));
  for (auto& [key, value] : pending) request.extra[std::move(key)] = std::move(value);
  return request;
}

// JSON has no NaN or infinity, so such a number becomes null in the value.
nlohmann::json float_value(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

std::expected<ChatCompletionRequest, std::string> ChatCompletionRequest::from_value(
    nlohmann::json value) {
  detail::ValueSource source(value);
  return decode_request(source);
}

std::expected<ChatCompletionRequest, std::string> ChatCompletionRequest::from_text(
    std::string_view text) {
  return detail::decode_text<ChatCompletionRequest>(
      text, [](detail::TextSource& source) { return decode_request(source); });
}

// The text is appended piece by piece, so on failure `out` keeps what was written up to that
// point; to_text() drops that partial text and returns just the error.
std::expected<void, std::string> ChatCompletionRequest::write_to(std::string& out) const {
  out.append("{\"model\":");
  utils::json::write_string(model, out);
  out.append(",\"messages\":");
  if (auto ok = write_messages(messages, out); !ok) return ok;
  // `model` and `messages` are written unconditionally, so each later member can start with a
  // comma without checking whether it is the first. The keys are fixed plain names and need no
  // escaping.
  const auto write_member = [&out](std::string_view key) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
  };
  if (temperature) {
    write_member("temperature");
    utils::json::write_float(*temperature, out);
  }
  if (top_p) {
    write_member("top_p");
    utils::json::write_float(*top_p, out);
  }
  if (max_tokens) {
    write_member("max_tokens");
    out.append(std::to_string(*max_tokens));
  }
  if (max_completion_tokens) {
    write_member("max_completion_tokens");
    out.append(std::to_string(*max_completion_tokens));
  }
  // Tests presence, not the flag itself: a stored false is still written as "stream":false, and
  // only an absent one is left out.
  if (stream) {
    write_member("stream");
    out.append(*stream ? "true" : "false");
  }
  // The closing brace has to wait for this call, since the members of `extra` belong to the same
  // object as the named ones.
  if (auto ok = detail::write_flattened(extra, out); !ok) return ok;
  out.push_back('}');
  return {};
}

std::expected<std::string, std::string> ChatCompletionRequest::to_text() const {
  std::string out;
  if (auto ok = write_to(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<nlohmann::json, std::string> ChatCompletionRequest::to_value() const {
  nlohmann::json object = nlohmann::json::object();
  object["model"] = model;
  // Message conversion can fail on a nested `extra`, and its error is returned before any optional
  // member is added.
  auto list = messages_to_value(messages);
  if (!list) return list;
  object["messages"] = std::move(*list);
  if (temperature) object["temperature"] = float_value(*temperature);
  if (top_p) object["top_p"] = float_value(*top_p);
  if (max_tokens) object["max_tokens"] = *max_tokens;
  if (max_completion_tokens) object["max_completion_tokens"] = *max_completion_tokens;
  if (stream) object["stream"] = *stream;
  // The decoder keeps the named keys out of `extra`, so for a decoded request these insertions do
  // not meet a member set above.
  if (auto ok = detail::insert_flattened(extra, object); !ok) return std::unexpected(ok.error());
  return object;
}

}  // namespace plovrek::chat
