/*
 * Builds an answer by one of three routes (scanned, parsed, not JSON) and hands its value or text
 * back out. Each route fills one of the three shared pointers and records the byte count, and the
 * accessors tell the routes apart by which pointer is set. For a scanned answer the full parse
 * waits for value(), which to_text() and take_value() both go through. take_value() empties the
 * pointer it takes from, so the same answer counts as not JSON afterwards.
 */
#include "chat/model_answer.hpp"

#include <cassert>
#include <utility>

#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::chat {

ModelAnswer ModelAnswer::from_text(std::string text) {
  if (auto scan = scan_answer(text)) return from_scan(std::move(text), std::move(*scan));
  auto parsed = utils::json::parse_document(text);
  if (!parsed) return not_json(std::move(text), std::move(parsed.error().text));
  return from_value(std::move(*parsed), text.size());
}

ModelAnswer ModelAnswer::from_scan(std::string text, AnswerScan scan) {
  ModelAnswer answer;
  answer.bytes_ = text.size();
  auto scanned = std::make_shared<Scanned>();
  scanned->text = std::move(text);
  scanned->scan = std::move(scan);
  answer.scanned_ = std::move(scanned);
  return answer;
}

const nlohmann::json* ModelAnswer::value() const {
  if (!scanned_) return value_.get();
  const Scanned& scanned = *scanned_;
  // Concurrent callers wait here for a single parse. The result lives in the shared state, so all
  // copies of the answer return the same address, good only while some holder keeps that state.
  std::call_once(scanned.parse_once, [&] {
    // The scan took the text, so the parser takes it too.
    auto parsed = utils::json::parse_document(scanned.text);
    assert(parsed);
    if (parsed) scanned.value = std::move(*parsed);
  });
  return &scanned.value;
}

ModelAnswer ModelAnswer::from_value(nlohmann::json value, std::size_t bytes) {
  ModelAnswer answer;
  // Not created const, so that its last holder may move it out.
  answer.value_ = std::make_shared<nlohmann::json>(std::move(value));
  answer.bytes_ = bytes;
  return answer;
}

ModelAnswer ModelAnswer::not_json(std::string text, std::string parse_error) {
  ModelAnswer answer;
  answer.bytes_ = text.size();
  answer.not_json_ =
      std::make_shared<const NotJson>(NotJson{std::move(text), std::move(parse_error)});
  return answer;
}

nlohmann::json ModelAnswer::take_value() {
  if (scanned_) {
    // The parse has to come before the move below, because value() reads scanned_. The reference
    // stays good since the local pointer keeps the state alive until the return.
    const nlohmann::json& value = *this->value();
    auto scanned = std::move(scanned_);
    if (scanned.use_count() == 1) return std::move(scanned->value);
    return value;
  }
  if (!value_) return nullptr;
  auto value = std::move(value_);
  // No other holder exists, and none can appear: this answer held the last reference.
  if (value.use_count() == 1) return std::move(const_cast<nlohmann::json&>(*value));
  return *value;
}

const std::string& ModelAnswer::text() const {
  static const std::string kNone;
  return not_json_ ? not_json_->text : kNone;
}

const std::string& ModelAnswer::parse_error() const {
  static const std::string kNone;
  return not_json_ ? not_json_->parse_error : kNone;
}

std::string ModelAnswer::to_text() const {
  if (is_json()) return utils::json::to_text(*value());
  return text();
}

}  // namespace plovrek::chat
