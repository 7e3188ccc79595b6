/*
 * Decides whether a stream is really answering by reading it up to its first data event. The
 * reader opens the stream, skips comments, and turns an early end, an immediate "[DONE]" or a
 * reported error into a failure; otherwise it hands over that event together with the still open
 * stream. Since nothing has been passed on by then, a caller can still switch to another model.
 * The timed variant puts one deadline around all of this.
 */
#include "routing/strategies/first_chunk.hpp"

#include <fmt/format.h>

#include <utility>

#include "utils/async/deadline.hpp"

namespace plovrek::routing::strategies {

using models::sse::SseEvent;

namespace {

models::UpstreamFailure not_completion(std::string_view model) {
  return {models::UpstreamFailure::Cause::NotCompletion, std::string(model), 0, std::nullopt,
          std::nullopt};
}

}  // namespace

std::optional<StreamedError> find_streamed_error(const SseEvent& event) {
  const nlohmann::json* value = event.json();
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const auto error = value->find("error");
  if (error == value->end() || error->is_null()) return std::nullopt;
  const auto choices = value->find("choices");
  // Real choices outweigh an `error` field: {"error":{"message":"x"},"choices":[]} is a failure,
  // but the same event with one choice is an ordinary chunk.
  if (choices != value->end() && choices->is_array() && !choices->empty()) return std::nullopt;
  StreamedError found;
  if (error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string())
      found.message = message->get<std::string>();
  }
  // Still a failure when no message was found, for example with {"error":"busy"}, where `error` is
  // a string; extract_streamed_error then supplies the fallback text.
  return found;
}

std::optional<std::string> extract_streamed_error(const SseEvent& event) {
  auto found = find_streamed_error(event);
  if (!found) return std::nullopt;
  return found->message.value_or(std::string(kUpstreamErrorText));
}

boost::asio::awaitable<FirstChunkOutcome> open_stream_until_first_chunk(
    const std::string& model, const models::UpstreamBody& body, models::ModelCaller& caller) {
  auto opened = co_await caller.call_model_stream(model, body);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Held by this coroutine, so each failing return below releases the stream; only the success
  // return moves it out.
  models::sse::SseEventStream stream = std::move(*opened);
  while (true) {
    std::optional<models::sse::SseItem> item = co_await stream.next();
    if (!item) {
      co_return std::unexpected(models::UpstreamCallError::model_call_failed(
                                    fmt::format(kStreamEndedBeforeFirstChunk, model))
                                    .with_upstream(not_completion(model)));
    }
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    SseEvent& event = **item;
    if (event.kind == SseEvent::Kind::Comment) continue;
    // "[DONE]" as the first data event means the stream carried no content. It gets its own error
    // kind, which the fallback walk treats as a reason to stop rather than to try the next model.
    if (event.text == "[DONE]") {
      co_return std::unexpected(
          models::UpstreamCallError::streaming_unsupported(fmt::format(kEmptyStreamText, model)));
    }
    if (auto message = extract_streamed_error(event)) {
      co_return std::unexpected(models::UpstreamCallError::model_call_failed(
                                    fmt::format(kStreamedErrorText, model, *message))
                                    .with_upstream(not_completion(model)));
    }
    // The event already read travels with the stream, because the stream will not yield it again.
    co_return FirstChunk{std::move(event), std::move(stream)};
  }
}

std::string no_chunk_text(std::string_view model, std::uint64_t timeout_ms) {
  return fmt::format(kNoChunkWithinText, model, timeout_ms);
}

boost::asio::awaitable<std::optional<FirstChunkOutcome>> first_chunk_with_timeout(
    const std::string& model, const models::UpstreamBody& body, models::ModelCaller& caller,
    std::uint64_t timeout_ms) {
  const auto deadline = utils::async::deadline_after(timeout_ms);
  // Creating the coroutine runs none of it yet; it starts under the deadline below. It keeps
  // references to model, body and caller, so these must outlive the await.
  auto attempt = open_stream_until_first_chunk(model, body, caller);
  co_return co_await utils::async::with_deadline(
      std::move(attempt), deadline, [](const auto& outcome) { return outcome.has_value(); });
}

}  // namespace plovrek::routing::strategies
