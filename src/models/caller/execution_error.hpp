/*
 * Pairs an error category with a message from the caller, so code can branch on kind() while a log
 * shows to_string(). Each named factory fixes the Kind and moves its message in. The prefix is
 * looked up only when the display form is built, so text() stays free of it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace plovrek::models {

// The error of every upstream caller and execution strategy: a variant and one text. The display
// text is the variant's prefix followed by the text.
class StrategyExecutionError {
 public:
  // The numeric values index kPrefixes in prefix(), so adding or moving an enumerator means
  // changing that table in the same order.
  enum class Kind : std::uint8_t {
    ModelNotFound,
    Timeout,
    ModelCallFailed,
    InvalidStrategy,
    StreamingUnsupported,
    ContextLengthExceeded,
  };

  StrategyExecutionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static StrategyExecutionError model_not_found(std::string text) {
    return {Kind::ModelNotFound, std::move(text)};
  }
  static StrategyExecutionError timeout(std::string text) {
    return {Kind::Timeout, std::move(text)};
  }
  static StrategyExecutionError model_call_failed(std::string text) {
    return {Kind::ModelCallFailed, std::move(text)};
  }
  static StrategyExecutionError invalid_strategy(std::string text) {
    return {Kind::InvalidStrategy, std::move(text)};
  }
  static StrategyExecutionError streaming_unsupported(std::string text) {
    return {Kind::StreamingUnsupported, std::move(text)};
  }
  static StrategyExecutionError context_length_exceeded(std::string text) {
    return {Kind::ContextLengthExceeded, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The carried text, without the prefix.
  const std::string& text() const { return text_; }

  static std::string_view prefix(Kind kind) {
    // The views point at string literals, so a returned prefix stays valid after the error is
    // gone.
    static constexpr std::array<std::string_view, 6> kPrefixes{
        "model not found: ",       "timeout: ",
        "model call failed: ",     "invalid strategy: ",
        "streaming unsupported: ", "context length exceeded: "};
    return kPrefixes[static_cast<std::size_t>(kind)];
  }

  // For example, timeout("30s") reads "timeout: 30s".
  std::string to_string() const {
    std::string out(prefix(kind_));
    out.append(text_);
    return out;
  }

  // Compares both fields: the same text under two kinds is unequal.
  friend bool operator==(const StrategyExecutionError&, const StrategyExecutionError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace plovrek::models
