/*
 * Holds a request body as a parsed value with its text, as an already written object with member
 * spans, or as raw bytes, and answers each accessor from whichever form is set. The factories
 * choose the form. For a written object, value() parses on first demand and member() tries to
 * avoid that parse by reading one span.
 */
#include "models/caller/upstream_body.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::models {

// Copies of a body share this through one pointer, so a parse started by one copy serves them all.
struct UpstreamBody::WrittenObject {
  std::vector<utils::json::MemberSpan> members;
  std::once_flag parsed;
  std::unique_ptr<const nlohmann::json> value;
};

UpstreamBody UpstreamBody::from_value(nlohmann::json value) {
  return from_shared(std::make_shared<const nlohmann::json>(std::move(value)));
}

UpstreamBody UpstreamBody::from_shared(std::shared_ptr<const nlohmann::json> value) {
  UpstreamBody body;
  // The text is written before the pointer is moved away below. A null pointer gives a body with
  // neither value nor bytes, whose to_text() is empty.
  if (value) body.written_ = std::make_shared<const std::string>(utils::json::to_text(*value));
  body.value_ = std::move(value);
  return body;
}

UpstreamBody UpstreamBody::from_text(std::string text) {
  auto parsed = utils::json::parse_document(text);
  if (parsed) return from_value(std::move(*parsed));
  UpstreamBody body;
  body.too_large_ = parsed.error().kind == utils::json::ParseError::Kind::TooLarge;
  body.bytes_ = std::make_shared<const std::string>(std::move(text));
  return body;
}

UpstreamBody UpstreamBody::from_written_object(std::string text,
                                               std::vector<utils::json::MemberSpan> members) {
  UpstreamBody body;
  body.written_ = std::make_shared<const std::string>(std::move(text));
  body.object_ = std::make_shared<WrittenObject>();
  body.object_->members = std::move(members);
  return body;
}

const nlohmann::json* UpstreamBody::value() const {
  if (!object_) return value_.get();
  // Concurrent first callers wait here until one of them has stored the value, and then all read
  // the same object.
  std::call_once(object_->parsed, [this] {
    // The text is this process's own compact JSON and was read within the document limits, so
    // the strict reader takes it; the library's reader is the fallback should it not.
    auto parsed = utils::json::parse_document(*written_);
    // With exceptions off, the library's reader returns a discarded value on bad text, which
    // member() then treats as not an object.
    object_->value = std::make_unique<const nlohmann::json>(
        parsed ? std::move(*parsed) : nlohmann::json::parse(*written_, nullptr, false));
  });
  return object_->value.get();
}

const std::vector<utils::json::MemberSpan>* UpstreamBody::members() const {
  return object_ ? &object_->members : nullptr;
}

std::optional<nlohmann::json> UpstreamBody::member(std::string_view key) const {
  if (object_) {
    const auto span = std::ranges::find(object_->members, key, &utils::json::MemberSpan::key);
    if (span == object_->members.end()) return std::nullopt;
    const std::string_view text(*written_);
    // The span is half-open: in {"n":128} the value runs from 5 to 8, so substr(5, 3) yields 128.
    if (auto parsed =
            utils::json::parse_document(text.substr(span->value, span->end - span->value))) {
      return std::move(*parsed);
    }
    // The member's own text should always parse; the whole value answers should it not.
  }
  const nlohmann::json* whole = value();
  if (whole == nullptr || !whole->is_object()) return std::nullopt;
  const auto found = whole->find(key);
  if (found == whole->end()) return std::nullopt;
  return *found;
}

UpstreamBody UpstreamBody::fitted_to(std::string model) && {
  fitted_model_ = std::move(model);
  return std::move(*this);
}

// The written text is preferred, and bytes answer only when there is none.
std::string UpstreamBody::to_text() const {
  if (written_) return *written_;
  return bytes_ ? *bytes_ : std::string();
}

}  // namespace plovrek::models
