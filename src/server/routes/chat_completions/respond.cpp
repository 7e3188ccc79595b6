/*
 * Picks the form of the final response to a chat request and counts it. respond() tries the cases
 * in order: an upstream stream, an unchanged completion spliced as text, a completion held as a
 * JSON value, and last some other answer, from which a completion is built. For a client that
 * asked to stream, the JSON cases are replayed as events. Cost and plugin headers go on at the
 * end, and only on a 200. Outside the upstream-stream case the stored answers are moved out or
 * cleared, so an exchange can be answered just once.
 */
#include "server/routes/chat_completions/respond.hpp"

#include <optional>
#include <utility>

#include "server/cost/cost_headers.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/filled_members.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/plugin_headers.hpp"
#include "server/routes/chat_completions/replay/streaming_response.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/streaming/passthrough.hpp"
#include "server/routes/chat_completions/usage_member.hpp"
#include "utils/json/write.hpp"
#include "utils/unix_time.hpp"

namespace plovrek::server::routes::chat_completions {

http::Response json_answer(unsigned status, const nlohmann::json& body) {
  return http::Response::json(status, utils::json::to_text(body));
}

http::Response build_answer(Exchange& x, const std::string& model, ResponseFields& fields,
                            chat::Usage usage, std::string_view failure) {
  chat::ChatCompletionResponse answer;
  answer.id = x.request_id;
  answer.created = utils::unix_seconds_now();
  answer.model = model;
  if (x.stream) {
    // The replay copies content and tool calls, so `fields` is left intact on this path; the JSON
    // path below takes the content out of it.
    return answered(
        x, replay::build_streaming_response(
               x.request_id, model, answer.created, fields.content.value_or(""), fields.tool_calls,
               fields.finish_reason,
               x.replay_usage ? std::optional<nlohmann::json>(usage_value(usage)) : std::nullopt));
  }
  chat::ChatChoice choice;
  if (fields.content)
    choice.message.content = chat::MessageContent::text(std::move(*fields.content));
  // A moved-from optional still holds a value, so the reset is what makes the content absent.
  fields.content.reset();
  choice.message.tool_calls = fields.tool_calls;
  choice.finish_reason = fields.finish_reason;
  answer.choices.push_back(std::move(choice));
  answer.usage = usage;
  auto value = answer.to_value();
  // Releases the typed answer before the text is written, so its strings are not held beside the
  // JSON value.
  answer = {};
  if (!value) {
    kRouteLog.error(std::string(failure), {{"request_id", x.request_id}, {"error", value.error()}});
    return refuse(x, 500, "serialization_error",
                  error_response(500, chat::ErrorResponse::internal_error(std::string(failure) +
                                                                          ": " + value.error())));
  }
  return answered(x, json_answer(200, *value));
}

namespace {

// A chat completion passed on whole: every member the upstream sent stays, beside the filled ones.
http::Response pass_on(Exchange& x, const std::string& model, const nlohmann::json& answer,
                       const chat::Usage& usage) {
  const auto sent = answer.find("model");
  // A missing `model` is compared as null. The flag is true while the answer still names what the
  // upstream named, and false once that member has been changed.
  const bool name_model = (sent == answer.end() ? nlohmann::json() : *sent) == x.upstream_model;
  FilledMembers filled =
      filled_members(answer, name_model, {model, x.request_id, utils::unix_seconds_now(), usage});
  if (!x.stream) {
    // Written with the filled members merged in, so the answer itself is neither copied nor
    // changed.
    std::string text;
    write_filled(answer, filled, text);
    return answered(x, http::Response::json(200, std::move(text)));
  }
  // The replay reads a value: the hooks' own is changed in place, a shared one is copied first.
  nlohmann::json replayed = &answer == &x.answer ? std::move(x.answer) : nlohmann::json(answer);
  // If x.answer was moved from, `answer` now refers to the emptied value, so only `replayed` may
  // be read from here on. The filled members had to be worked out before that move.
  std::move(filled).apply_to(replayed);
  // Indexing inserts a null when the member is missing. The object is map-based, so `named` stays
  // valid when the `usage` lookup below inserts one too.
  const auto& named = replayed["model"];
  std::optional<nlohmann::json> replayed_usage;
  if (x.replay_usage) replayed_usage = replayed["usage"];
  return answered(x, replay::replay_answer(replayed, x.request_id,
                                           named.is_string() ? named.get<std::string>() : model,
                                           utils::unix_seconds_now(), std::move(replayed_usage)));
}

// Guarantees the non-empty `choices` array that replay_answer relies on; the elements themselves
// are not checked.
bool is_completion(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto choices = answer.find("choices");
  return choices != answer.end() && choices->is_array() && !choices->empty();
}

// The cost headers and the plugins' response headers of a 200.
http::Response with_answer_headers(const Exchange& x, std::string_view answering,
                                   http::Response response) {
  // An error, such as the 500 from build_answer, goes out without these headers.
  if (response.status != 200) return response;
  if (config::schema::include_cost_headers(x.state.defaults)) {
    cost::inject_cost_headers(response.headers, answering, x.request_cost, x.usage.prompt_tokens,
                              x.usage.completion_tokens);
  }
  apply_response_header_mutations(response.headers, x.plugin_context->response_headers);
  return response;
}

}  // namespace

http::Response respond(Exchange& x) {
  if (x.streamed) {
    // Copied before stream_answer is given the exchange, so the name stays usable whatever becomes
    // of x.streamed.
    const std::string answering = x.streamed->execution.model;
    return with_answer_headers(x, answering, answered(x, streaming::stream_answer(x)));
  }
  const std::string& answering = x.result->model;
  // The total is the sum of the two counts, not a total read from the answer: 12 and 30 give 42.
  const chat::Usage usage{x.usage.prompt_tokens, x.usage.completion_tokens,
                          x.usage.prompt_tokens + x.usage.completion_tokens};
  http::Response response;
  const chat::AnswerScan* scan = x.unchanged_answer ? x.unchanged_answer->scan() : nullptr;
  // A streaming client needs events rather than a JSON body, so even an unchanged completion takes
  // the value path below for it.
  if (scan != nullptr && scan->is_completion() && !x.stream) {
    // Passed on as the upstream's bytes, with the filled members spliced in.
    std::string text;
    splice_filled(x.unchanged_answer->json_text(), *scan,
                  {answering, x.request_id, utils::unix_seconds_now(), usage}, text);
    // `scan` came from the unchanged answer and must not be used after this reset; the spliced
    // text is already complete.
    x.unchanged_answer.reset();
    return with_answer_headers(x, answering,
                               answered(x, http::Response::json(200, std::move(text))));
  }
  if (scan != nullptr && scan->model) {
    // The answer is read as a value after all: the model it names is the one that was scanned.
    x.upstream_model = *x.unchanged_answer->value()->find("model");
  }
  // Refers to storage inside the exchange, which is why both holders are cleared only after the
  // response has been built.
  const nlohmann::json& answer = x.unchanged_answer ? *x.unchanged_answer->value() : x.answer;
  if (is_completion(answer)) {
    response = pass_on(x, answering, answer, usage);
  } else {
    // Not a chat completion (an answer that was not JSON, say): one is made of its text.
    ResponseFields fields = extract_response_fields_from_model_response(answer);
    response = build_answer(x, answering, fields, usage, "Failed to serialize response");
  }
  x.answer = nlohmann::json();
  x.unchanged_answer.reset();
  return with_answer_headers(x, answering, std::move(response));
}

}  // namespace plovrek::server::routes::chat_completions
