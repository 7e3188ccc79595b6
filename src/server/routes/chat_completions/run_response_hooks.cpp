#include "server/routes/chat_completions/step_support.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {

boost::asio::awaitable<void> run_response_hooks(Exchange& x) {
  // At most two copies of a large answer live at once: the upstream bytes are released once
  // parsed, and the parsed answer is moved on.
  nlohmann::json answer;
  if (auto v = utils::json::parse(x.result->response)) {
    answer = std::move(*v);
  } else {
    // Not JSON: the text itself, with invalid UTF-8 replaced, is the content.
    auto lossy = utils::json::parse(utils::json::to_text(nlohmann::json(x.result->response)));
    answer = {{"content", lossy ? *lossy : nlohmann::json("")}};
  }
  std::string().swap(x.result->response);
  auto& pctx = *x.plugin_context;
  pctx.response_body = std::move(answer);
  pctx.response_headers.clear();
  if (!x.plugins->empty()) {
    kRouteLog.debug("Executing plugin response hooks",
                    {{"request_id", x.request_id},
                     {"plugin_count", std::to_string(x.plugins->plugins().size())}});
    co_await x.plugins->execute_response_hooks(pctx, x.user_id);
  }
  x.answer = pctx.response_body ? std::move(*pctx.response_body) : nlohmann::json();
  pctx.response_body.reset();
  x.fields = extract_response_fields_from_model_response(x.answer);
}

}  // namespace plovrek::server::routes::chat_completions
