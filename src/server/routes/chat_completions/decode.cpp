#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/request_text.hpp"
#include "server/routes/chat_completions/step_support.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

// Bodies up to this size are decoded straight from their text: their values cannot pass the
// parser's bound on decoded bytes, which only the parser checks.
constexpr std::size_t kDirectDecodeLimit = 1024 * 1024;

// The request's span, left when the run ends.
void enter_request_span(Exchange& x) {
  x.request_span = enter_span(*x.spans, [] {
    return utils::log::make_span(utils::log::Level::Info, kRouteLog.target(),
                                 "chat_completions_request");
  });
}

// The request through a parsed value, with the refusal the client gets for a body that is not
// one.
std::expected<chat::ChatCompletionRequest, http::Response> decode_value(Exchange& x) {
  auto parsed = utils::json::parse_document(x.request.body);
  if (!parsed && parsed.error().kind == utils::json::ParseError::Kind::TooLarge) {
    kRouteLog.warn("Request body too large once decoded", {{"error", parsed.error().text}});
    return std::unexpected(
        refuse(x, 413, "validation_error",
               invalid_request_response(413, "Request body too large: " + parsed.error().text)));
  }
  if (!parsed) {
    kRouteLog.error("Invalid JSON in request body", {{"error", parsed.error().text}});
    return std::unexpected(
        refuse(x, 400, "validation_error",
               invalid_request_response(400, "Invalid JSON: " + parsed.error().text)));
  }
  std::string().swap(x.request.body);  // the parsed value holds the body from here on
  enter_request_span(x);
  auto decoded = chat::ChatCompletionRequest::from_value(std::move(*parsed));
  if (!decoded) {
    kRouteLog.warn("Invalid request body", {{"error", decoded.error()}});
    return std::unexpected(
        refuse(x, 400, "validation_error",
               invalid_request_response(400, "Invalid request: " + decoded.error())));
  }
  return std::move(*decoded);
}

// The request read from the body's text without a generic value of it, when the text is one.
// Whatever the text reader refuses is decoded again through a value, whose refusals the client
// gets.
std::expected<chat::ChatCompletionRequest, http::Response> decode_request(Exchange& x) {
  if (x.request.body.size() <= kDirectDecodeLimit) {
    if (auto direct = chat::ChatCompletionRequest::from_text(x.request.body)) {
      std::string().swap(x.request.body);
      enter_request_span(x);
      return std::move(*direct);
    }
  }
  return decode_value(x);
}

}  // namespace

Finished decode(Exchange& x) {
  if (const auto& failed = x.request.body_error) {
    kRouteLog.error("Failed to read request body", {{"error", *failed}});
    return refuse(x, 400, "validation_error",
                  invalid_request_response(400, "Failed to read request body: " + *failed));
  }
  auto decoded = decode_request(x);
  if (!decoded) return std::move(decoded.error());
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
