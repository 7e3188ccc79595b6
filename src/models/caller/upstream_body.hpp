#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/key_order.hpp"

namespace plovrek::models {

// The body of one upstream call. A JSON value is shared read-only by every attempt made for a
// request (strategies, fallbacks and retries copy no text) together with its text, written once
// when the body is made; a body that is not JSON is bytes, sent exactly as they are. Copies are
// cheap.
class UpstreamBody {
 public:
  static UpstreamBody from_value(nlohmann::json value);
  static UpstreamBody from_shared(std::shared_ptr<const nlohmann::json> value);
  // Parses `text` once: JSON becomes a value, anything else stays bytes.
  static UpstreamBody from_text(std::string text);
  // An object its builder wrote itself, in key order, as utils::json::write() writes one, with
  // the spans of its members: the text is sent and spliced by the spans, and the value is parsed
  // from the text only when something asks for it.
  static UpstreamBody from_written_object(std::string text,
                                          std::vector<utils::json::MemberSpan> members);

  // The value; null for bytes.
  const nlohmann::json* value() const;
  // The value written compactly in key order, as utils::json::write() writes it; null for bytes.
  const std::string* written() const { return written_.get(); }
  // The members' spans in written() of a body made by from_written_object; null otherwise.
  const std::vector<utils::json::MemberSpan>* members() const;
  // A copy of member `key` of an object body; none for bytes, a value that is not an object, or
  // an object without the member. A written object's member is parsed from its text alone.
  std::optional<nlohmann::json> member(std::string_view key) const;
  // The bytes of a body that is not JSON; null for a value.
  const std::string* bytes() const { return bytes_.get(); }
  // Whether the bytes were refused as JSON for their size rather than their syntax.
  bool too_large() const { return too_large_; }

  // The model whose context window the body was already fitted to, by whoever built it.
  const std::optional<std::string>& fitted_model() const { return fitted_model_; }
  UpstreamBody fitted_to(std::string model) &&;

  // The body as text: the value written compactly, or the bytes.
  std::string to_text() const;

 private:
  struct WrittenObject;

  std::shared_ptr<const nlohmann::json> value_;
  std::shared_ptr<const std::string> written_;
  std::shared_ptr<WrittenObject> object_;  // from_written_object only
  std::shared_ptr<const std::string> bytes_;
  bool too_large_ = false;
  std::optional<std::string> fitted_model_;
};

}  // namespace plovrek::models
