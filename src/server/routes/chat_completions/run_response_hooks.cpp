#include "chat/estimates.hpp"
#include "server/cost/answer_usage.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/response_fields.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/streaming/log.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// The call that was made is accounted as the upstream answered it, whatever the hooks put in its
// place (a refusal with zero usage, say).
void read_upstream_answer(Exchange& x, const nlohmann::json& answer) {
  x.usage = cost::extract_token_usage(answer, chat::estimate_text_tokens(x.text.size()));
  if (x.usage.completion_tokens == 0) {
    const auto content = extract_content_from_model_response(answer);
    x.usage.completion_tokens = chat::estimate_text_tokens(content ? content->size() : 0);
  }
  if (answer.is_object()) {
    if (auto model = answer.find("model"); model != answer.end()) x.upstream_model = *model;
  }
}

// The same of an answer read by its scan; the answer's `model` is read from its value only if the
// answer is ever parsed (respond() does it then).
void read_scanned_answer(Exchange& x, std::string_view text, const chat::AnswerScan& scan) {
  x.usage = cost::extract_token_usage(scan, chat::estimate_text_tokens(x.text.size()));
  if (x.usage.completion_tokens == 0) {
    const chat::ContentSize content = scan.content_size(text);
    const std::size_t chars = content.kind == chat::ContentSize::Kind::WholeAnswer
                                  ? x.unchanged_answer->to_text().size()
                                  : content.chars;
    x.usage.completion_tokens = chat::estimate_text_tokens(chars);
  }
}

// The decision's response hooks, when it has plugins; `log` names the road that runs them.
boost::asio::awaitable<void> run_hooks(Exchange& x, const utils::log::Logger& log) {
  if (x.plugins->empty()) co_return;
  if (log.enabled(utils::log::Level::Debug)) {
    log.debug("Executing plugin response hooks",
              {{"request_id", x.request_id},
               {"plugin_count", std::to_string(x.plugins->plugins().size())}});
  }
  co_await x.plugins->execute_response_hooks(*x.plugin_context, x.user_id);
}

}  // namespace

boost::asio::awaitable<void> run_response_hooks(Exchange& x) {
  // A passed-through stream's lines keep the streamed answers' log target.
  if (x.streamed) {
    co_await run_hooks(x, streaming::kLog);
    co_return;
  }
  auto& pctx = *x.plugin_context;
  pctx.response_headers.clear();
  if (!x.plugins->needs_whole_answer() && x.result->answer.is_json()) {
    // No hook reads or changes the answer: it stays what the caller handed up, its bytes or its
    // value, neither copied nor moved, and respond() writes it with the members it fills in. The
    // hooks run without it.
    x.unchanged_answer = std::move(x.result->answer);
    x.result->answer = {};
    if (const chat::AnswerScan* scan = x.unchanged_answer->scan()) {
      read_scanned_answer(x, x.unchanged_answer->json_text(), *scan);
    } else {
      read_upstream_answer(x, *x.unchanged_answer->value());
    }
    co_await run_hooks(x, kRouteLog);
    co_return;
  }
  // At most two copies of a large answer live at once: the parsed answer the caller handed up
  // (shared with the response cache when it is stored there) and the one the hooks may change,
  // which is moved on.
  nlohmann::json answer;
  if (x.result->answer.is_json()) {
    answer = x.result->answer.take_value();
  } else {
    // Not JSON: the text itself, with invalid UTF-8 replaced, is the content.
    answer = {
        {"content", nlohmann::json(utils::json::replace_invalid_utf8(x.result->answer.text()))}};
  }
  x.result->answer = {};
  read_upstream_answer(x, answer);
  pctx.response_body = std::move(answer);
  co_await run_hooks(x, kRouteLog);
  x.answer = pctx.response_body ? std::move(*pctx.response_body) : nlohmann::json();
  pctx.response_body.reset();
}

}  // namespace plovrek::server::routes::chat_completions
