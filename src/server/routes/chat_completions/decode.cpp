#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/request_text.hpp"
#include "server/routes/chat_completions/step_support.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::server::routes::chat_completions {

Finished decode(Exchange& x) {
  if (const auto& failed = x.request.body_error) {
    kRouteLog.error("Failed to read request body", {{"error", *failed}});
    return refuse(x, 400, "validation_error",
                  invalid_request_response(400, "Failed to read request body: " + *failed));
  }
  auto parsed = utils::json::parse_document(x.request.body);
  if (!parsed && parsed.error().kind == utils::json::ParseError::Kind::TooLarge) {
    kRouteLog.warn("Request body too large once decoded", {{"error", parsed.error().text}});
    return refuse(x, 413, "validation_error",
                  invalid_request_response(413, "Request body too large: " + parsed.error().text));
  }
  if (!parsed) {
    kRouteLog.error("Invalid JSON in request body", {{"error", parsed.error().text}});
    return refuse(x, 400, "validation_error",
                  invalid_request_response(400, "Invalid JSON: " + parsed.error().text));
  }
  std::string().swap(x.request.body);  // the parsed value holds the body from here on

  // The request's span, left when the run ends.
  x.request_span = enter_span(*x.spans, [] {
    return utils::log::make_span(utils::log::Level::Info, kRouteLog.target(),
                                 "chat_completions_request");
  });

  auto decoded = chat::ChatCompletionRequest::from_value(std::move(*parsed));
  if (!decoded) {
    kRouteLog.warn("Invalid request body", {{"error", decoded.error()}});
    return refuse(x, 400, "validation_error",
                  invalid_request_response(400, "Invalid request: " + decoded.error()));
  }
  x.chat = std::move(*decoded);
  for (auto [missing, message] : {std::pair{x.chat.model.empty(), "Missing required field: model"},
                                  {x.chat.messages.empty(), "Missing required field: messages"}}) {
    if (!missing) continue;
    kRouteLog.warn(message);
    return refuse(x, 400, "validation_error", invalid_request_response(400, message));
  }
  x.stream = x.chat.stream.value_or(false);
  x.replay_usage = x.stream && asks_for_usage(x.chat.extra);
  x.text = extract_text_content(x.chat.messages);
  x.request_id = generate_request_id();
  return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
