#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/model_answer.hpp"

namespace plovrek::models {

// The whole answer a model gave to a stream request instead of a stream. It travels with the
// StreamingUnsupported error, so that the answer is replayed instead of asked for a second time.
struct AnswerInsteadOfStream {
  std::string model;  // the configured model that answered
  chat::ModelAnswer answer;
};

// What a client may be told of a failed upstream exchange. The error's text, which names the
// endpoint and quotes the upstream's body, is for the log only.
struct UpstreamFailure {
  enum class Cause : std::uint8_t {
    Status,         // the upstream answered with a status outside 2xx
    Unreachable,    // no answer: the connection was refused, reset or broke
    NotCompletion,  // a success status over something that is not a chat completion
    Timeout,        // the deadline passed first
  };

  Cause cause = Cause::Unreachable;
  std::string model;                       // the configured model whose call failed
  std::uint16_t status = 0;                // the upstream's status (Cause::Status)
  std::optional<std::string> retry_after;  // the upstream's retry-after header, as sent
  // The upstream's own error.message, or plovrek's reason when it refused the call itself.
  std::optional<std::string> message;

  friend bool operator==(const UpstreamFailure&, const UpstreamFailure&) = default;
};

// The error of an upstream call, which the caller chain and the execution strategies hand up: a
// variant and one text, and what the client may be told of the upstream's failure when one is
// known. The display text is the variant's prefix followed by the text.
class UpstreamCallError {
 public:
  enum class Kind : std::uint8_t {
    ModelNotFound,
    Timeout,
    ModelCallFailed,
    InvalidStrategy,
    StreamingUnsupported,
    ContextLengthExceeded,
  };

  UpstreamCallError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static UpstreamCallError model_not_found(std::string text) {
    return {Kind::ModelNotFound, std::move(text)};
  }
  static UpstreamCallError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static UpstreamCallError model_call_failed(std::string text) {
    return {Kind::ModelCallFailed, std::move(text)};
  }
  static UpstreamCallError invalid_strategy(std::string text) {
    return {Kind::InvalidStrategy, std::move(text)};
  }
  static UpstreamCallError streaming_unsupported(std::string text) {
    return {Kind::StreamingUnsupported, std::move(text)};
  }
  static UpstreamCallError context_length_exceeded(std::string text) {
    return {Kind::ContextLengthExceeded, std::move(text)};
  }

  UpstreamCallError with_upstream(UpstreamFailure failure) && {
    upstream_ = std::move(failure);
    return std::move(*this);
  }
  UpstreamCallError with_answer_instead(AnswerInsteadOfStream answer) && {
    answer_instead_ = std::make_shared<const AnswerInsteadOfStream>(std::move(answer));
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::optional<UpstreamFailure>& upstream() const { return upstream_; }
  // The answer a model gave instead of a stream (StreamingUnsupported only); null when none.
  const std::shared_ptr<const AnswerInsteadOfStream>& answer_instead() const {
    return answer_instead_;
  }
  // The carried text, without the prefix.
  const std::string& text() const { return text_; }

  static std::string_view prefix(Kind kind) {
    static constexpr std::array<std::string_view, 6> kPrefixes{
        "model not found: ",       "timeout: ",
        "model call failed: ",     "invalid strategy: ",
        "streaming unsupported: ", "context length exceeded: "};
    return kPrefixes[static_cast<std::size_t>(kind)];
  }

  std::string to_string() const {
    std::string out(prefix(kind_));
    out.append(text_);
    return out;
  }

  // Errors are equal when they read the same; what the client may be told is not compared.
  friend bool operator==(const UpstreamCallError& a, const UpstreamCallError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string text_;
  std::optional<UpstreamFailure> upstream_;
  std::shared_ptr<const AnswerInsteadOfStream> answer_instead_;
};

}  // namespace plovrek::models
