#include "server/routes/chat_completions/respond.hpp"

#include <array>
#include <optional>
#include <utility>

#include "server/cost/cost_headers.hpp"
#include "server/routes/chat_completions/errors.hpp"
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

namespace {

// The members pass_on() writes in place of the upstream's own or beside them, declared in key
// order; an empty one is left as the upstream sent it.
struct FilledMembers {
  std::optional<nlohmann::json> created;
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> model;
  std::optional<nlohmann::json> object;
  std::optional<nlohmann::json> usage;

  void apply_to(nlohmann::json& answer) && {
    for (auto [key, value] : {std::pair{"created", &created},
                              {"id", &id},
                              {"model", &model},
                              {"object", &object},
                              {"usage", &usage}}) {
      if (*value) answer[key] = std::move(**value);
    }
  }
};

// The answering model names the answer unless a response hook put an answer of its own in place;
// members a client relies on and the upstream left out are filled in.
FilledMembers filled_members(const Exchange& x, const std::string& model,
                             const nlohmann::json& answer, const chat::Usage& usage) {
  FilledMembers filled;
  const auto sent = answer.find("model");
  if ((sent == answer.end() ? nlohmann::json() : *sent) == x.upstream_model) filled.model = model;
  if (auto id = answer.find("id"); id == answer.end() || !id->is_string()) {
    filled.id = x.request_id;
  }
  if (!answer.contains("object")) filled.object = "chat.completion";
  if (auto created = answer.find("created");
      created == answer.end() || !created->is_number_unsigned()) {
    filled.created = utils::unix_seconds_now();
  }
  if (auto found = answer.find("usage"); found == answer.end() || !found->is_object()) {
    filled.usage = usage_value(usage);
  } else if (!found->contains("total_tokens")) {
    const auto prompt = found->find("prompt_tokens");
    const auto completion = found->find("completion_tokens");
    if (prompt != found->end() && prompt->is_number_unsigned() && completion != found->end() &&
        completion->is_number_unsigned()) {
      filled.usage = *found;
      (*filled.usage)["total_tokens"] =
          prompt->get<std::uint64_t>() + completion->get<std::uint64_t>();
    }
  }
  return filled;
}

// A chat completion passed on whole: every member the upstream sent stays, beside the filled ones.
http::Response pass_on(Exchange& x, const std::string& model, const nlohmann::json& answer,
                       const chat::Usage& usage) {
  FilledMembers filled = filled_members(x, model, answer, usage);
  if (!x.stream) {
    // Written with the filled members merged in, so the answer itself is neither copied nor
    // changed.
    const auto member = [&](std::string_view key, const std::optional<nlohmann::json>& value) {
      if (value) return utils::json::MemberOverride{key, &*value};
      auto sent = answer.find(key);
      return utils::json::MemberOverride{key, sent == answer.end() ? nullptr : &*sent};
    };
    const std::array overrides{member("created", filled.created), member("id", filled.id),
                               member("model", filled.model), member("object", filled.object),
                               member("usage", filled.usage)};
    std::string text;
    utils::json::write_with_overrides(answer, overrides, text);
    return answered(x, http::Response::json(200, std::move(text)));
  }
  // The replay reads a value: the hooks' own is changed in place, a shared one is copied first.
  nlohmann::json replayed = &answer == &x.answer ? std::move(x.answer) : nlohmann::json(answer);
  std::move(filled).apply_to(replayed);
  const auto& named = replayed["model"];
  std::optional<nlohmann::json> replayed_usage;
  if (x.replay_usage) replayed_usage = replayed["usage"];
  return answered(x, replay::replay_answer(replayed, x.request_id,
                                           named.is_string() ? named.get<std::string>() : model,
                                           utils::unix_seconds_now(), std::move(replayed_usage)));
}

bool is_completion(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto choices = answer.find("choices");
  return choices != answer.end() && choices->is_array() && !choices->empty();
}

// The cost headers and the plugins' response headers of a 200.
http::Response with_answer_headers(const Exchange& x, std::string_view answering,
                                   http::Response response) {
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
    const std::string answering = x.streamed->execution.model;
    return with_answer_headers(x, answering, answered(x, streaming::stream_answer(x)));
  }
  const std::string& answering = x.result->model;
  const chat::Usage usage{x.usage.prompt_tokens, x.usage.completion_tokens,
                          x.usage.prompt_tokens + x.usage.completion_tokens};
  http::Response response;
  const nlohmann::json& answer = x.unchanged_answer ? *x.unchanged_answer : x.answer;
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
