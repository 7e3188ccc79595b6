#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat/answer_scan.hpp"

namespace plovrek::chat {

// An upstream answer read whole, read once where it arrived. A JSON object that scan_answer()
// takes keeps its bytes and what the scan found, and is parsed into a value only when someone asks
// for one; another JSON answer is a value. Either is shared read-only by everyone holding the
// answer (the response cache, callers waiting for the same call); an answer that is not JSON keeps
// its text and the parser's reason. Either way the answer knows the bytes it arrived as. Copies
// are cheap.
class ModelAnswer {
 public:
  ModelAnswer() = default;

  // Scans `text`, or parses it when the scan does not take it.
  static ModelAnswer from_text(std::string text);
  // `scan` is scan_answer() of `text`.
  static ModelAnswer from_scan(std::string text, AnswerScan scan);
  static ModelAnswer from_value(nlohmann::json value, std::size_t bytes);
  static ModelAnswer not_json(std::string text, std::string parse_error);

  // Whether the answer is JSON.
  bool is_json() const { return value_ != nullptr || scanned_ != nullptr; }
  // The parsed answer, parsed on the first call for a scanned one; null when it is not JSON.
  const nlohmann::json* value() const;
  // What the scan found and the bytes it found it in; null and empty unless the answer was
  // scanned.
  const AnswerScan* scan() const { return scanned_ ? &scanned_->scan : nullptr; }
  std::string_view json_text() const { return scanned_ ? scanned_->text : std::string_view(); }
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
  // Shared by every holder of the answer; the value is parsed once, by whichever holder first
  // asks.
  struct Scanned {
    std::string text;
    AnswerScan scan;
    mutable std::once_flag parse_once;
    mutable nlohmann::json value;
  };

  std::shared_ptr<const nlohmann::json> value_;
  std::shared_ptr<const Scanned> scanned_;
  std::shared_ptr<const NotJson> not_json_;
  std::size_t bytes_ = 0;
  bool storable_ = true;
};

}  // namespace plovrek::chat
