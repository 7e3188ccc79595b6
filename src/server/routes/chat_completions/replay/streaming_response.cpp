#include "server/routes/chat_completions/replay/streaming_response.hpp"

#include "server/routes/chat_completions/replay/chunk.hpp"

namespace plovrek::server::routes::chat_completions::replay {

namespace {

std::string data_event(const ChatCompletionChunk& chunk) {
  std::string out = "data: ";
  chunk.write_to(out);
  out.append("\n\n");
  return out;
}

}  // namespace

http::Response build_streaming_response(std::string id, std::string model, std::uint64_t created,
                                        std::string content,
                                        std::optional<std::vector<chat::ToolCall>> tool_calls,
                                        chat::FinishReason finish_reason,
                                        std::optional<nlohmann::json> usage) {
  ChatCompletionDelta delta;
  delta.role = chat::MessageRole::Assistant;
  if (!content.empty()) delta.content = std::move(content);
  if (tool_calls) {
    std::vector<ToolCallDelta> deltas;
    deltas.reserve(tool_calls->size());
    for (std::size_t i = 0; i < tool_calls->size(); ++i) {
      auto& call = (*tool_calls)[i];
      deltas.push_back(ToolCallDelta{static_cast<std::uint32_t>(i), std::move(call.id),
                                     std::move(call.type), std::move(call.function)});
    }
    delta.tool_calls = std::move(deltas);
  }

  ChatCompletionChunk message{
      std::move(id), "chat.completion.chunk", created, std::move(model), {}};
  ChatCompletionChunk finish = message;
  ChatCompletionChunk usage_chunk = message;
  message.choices.push_back(ChatCompletionChunkChoice{0, std::move(delta), std::nullopt});
  finish.choices.push_back(ChatCompletionChunkChoice{0, {}, finish_reason});

  std::vector<std::string> events{data_event(message), data_event(finish)};
  if (usage) {
    usage_chunk.usage = std::move(usage);
    events.push_back(data_event(usage_chunk));
  }
  events.push_back("data: [DONE]\n\n");
  http::Headers headers;
  headers.push_back({"content-type", "text/event-stream"});
  headers.push_back({"cache-control", "no-cache"});
  return http::Response::stream(
      200, std::move(headers),
      http::StreamBody{http::make_finished_chunks(std::move(events)), kEventStreamKeepAlive});
}

}  // namespace plovrek::server::routes::chat_completions::replay
