#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace plovrek::chat {

// An upstream answer read whole, parsed once where it arrived. A JSON answer is a value shared
// read-only by everyone holding the answer (the response cache, callers waiting for the same
// call); an answer that is not JSON keeps its text and the parser's reason. Either way the answer
// knows the bytes it arrived as. Copies are cheap.
class ModelAnswer {
 public:
  ModelAnswer() = default;

  // Parses `text` once.
  static ModelAnswer from_text(std::string text);
  static ModelAnswer from_value(nlohmann::json value, std::size_t bytes);
  static ModelAnswer not_json(std::string text, std::string parse_error);

  // The parsed answer; null when it is not JSON.
  const nlohmann::json* value() const { return value_.get(); }
  const std::shared_ptr<const nlohmann::json>& shared_value() const { return value_; }
  // The value for changing: moved out when this answer is its only holder, else copied. The
  // answer is left without it. Null (a null value) when the answer is not JSON.
  nlohmann::json take_value();
  // The text of an answer that is not JSON, and why it did not parse; empty for a JSON answer.
  const std::string& text() const;
  const std::string& parse_error() const;
  // The size of the answer as received.
  std::size_t bytes() const { return bytes_; }

  // The answer as text: the value written compactly, or the text as received.
  std::string to_text() const;

  // Whether the answer may be stored for other requests: not when its connection carried bytes
  // after it that nobody asked for, which makes it doubtful that it answers this request.
  bool storable() const { return storable_; }
  void forbid_storing() { storable_ = false; }

 private:
  struct NotJson {
    std::string text;
    std::string parse_error;
  };

  std::shared_ptr<const nlohmann::json> value_;
  std::shared_ptr<const NotJson> not_json_;
  std::size_t bytes_ = 0;
  bool storable_ = true;
};

}  // namespace plovrek::chat
