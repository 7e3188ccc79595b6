#include "server/routes/chat_completions/respond.hpp"

#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/replay/streaming_response.hpp"
#include "server/routes/chat_completions/step_support.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::server::routes::chat_completions {

http::Response build_answer(Exchange& x, const std::string& model, ResponseFields& fields,
                            chat::Usage usage, std::string_view failure) {
  chat::ChatCompletionResponse answer;
  answer.id = x.request_id;
  answer.created = utils::unix_seconds_now();
  answer.model = model;
  if (x.stream) {
    return answered(
        x, replay::build_streaming_response(
               x.request_id, model, answer.created, fields.content.value_or(""), fields.tool_calls,
               fields.finish_reason,
               x.replay_usage ? std::optional<nlohmann::json>(usage_value(usage)) : std::nullopt));
  }
  chat::ChatChoice choice;
  if (fields.content)
    choice.message.content = chat::MessageContent::text(std::move(*fields.content));
  fields.content.reset();
  choice.message.tool_calls = fields.tool_calls;
  choice.finish_reason = fields.finish_reason;
  answer.choices.push_back(std::move(choice));
  answer.usage = usage;
  auto value = answer.to_value();
  answer = {};
  if (!value) {
    kRouteLog.error(std::string(failure), {{"request_id", x.request_id}, {"error", value.error()}});
    return refuse(x, 500, "serialization_error",
                  error_response(500, chat::ErrorResponse::internal_error(std::string(failure) +
                                                                          ": " + value.error())));
  }
  return answered(x, json_answer(200, *value));
}

http::Response respond(Exchange& x) {
  const std::string& answering = x.result->model;
  const chat::Usage usage{x.usage.prompt_tokens, x.usage.completion_tokens,
                          x.usage.prompt_tokens + x.usage.completion_tokens};
  http::Response response =
      build_answer(x, answering, x.fields, usage, "Failed to serialize response");
  if (response.status != 200) return response;
  if (config::schema::include_cost_headers(x.state.defaults)) {
    cost::inject_cost_headers(response.headers, answering, x.request_cost, x.usage.prompt_tokens,
                              x.usage.completion_tokens);
  }
  cost::apply_response_header_mutations(response.headers, x.plugin_context->response_headers);
  return response;
}

}  // namespace plovrek::server::routes::chat_completions
