#include <stdexcept>

#include "server/routes/chat_completions/enter_span.hpp"
#include "server/routes/chat_completions/errors.hpp"
#include "server/routes/chat_completions/log.hpp"
#include "server/routes/chat_completions/request_metrics.hpp"
#include "server/routes/chat_completions/request_text.hpp"
#include "server/routes/chat_completions/steps.hpp"
#include "server/routes/chat_completions/usage_member.hpp"
#include "utils/async/blocking.hpp"
#include "utils/async/runtime.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

namespace asio = boost::asio;
using ParsedBody = std::expected<nlohmann::json, utils::json::ParseError>;

// Bodies up to this size are decoded straight from their text: their values cannot pass the
// parser's bound on decoded bytes, which only the parser checks. Larger ones are parsed on the
// blocking pool: parsing tens of megabytes would hold up every other connection of the worker.
constexpr std::size_t kDirectDecodeLimit = 1024 * 1024;

// The request's span, left when the run ends.
void enter_request_span(Exchange& x) {
  x.request_span = enter_span(*x.spans, [] {
    return utils::log::make_span(utils::log::Level::Info, kRouteLog.target(),
                                 "chat_completions_request");
  });
}

// The body as a JSON value; the body's text is released.
asio::awaitable<ParsedBody> parse_body(Exchange& x) {
  if (x.request.body.size() <= kDirectDecodeLimit) {
    auto parsed = utils::json::parse_document(x.request.body);
    std::string().swap(x.request.body);
    co_return parsed;
  }
  // (A named job: g++ 12 destroys some temporaries of a co_await expression twice.)
  auto parse = [body = std::move(x.request.body)]() mutable {
    ParsedBody document = utils::json::parse_document(body);
    std::string().swap(body);  // the text is freed on the pool too
    return document;
  };
  auto parsed =
      co_await utils::async::run_blocking(utils::async::blocking_pool(), std::move(parse));
  // The parse threw (out of memory): the handler's own failure, a 500.
  if (!parsed) throw std::runtime_error("request body parse failed: " + parsed.error().to_string());
  co_return std::move(*parsed);
}

// The request through a parsed value, with the refusal the client gets for a body that is not
// one.
asio::awaitable<std::expected<chat::ChatCompletionRequest, http::Response>> decode_value(
    Exchange& x) {
  auto parsed = co_await parse_body(x);
  if (!parsed && parsed.error().kind == utils::json::ParseError::Kind::TooLarge) {
    kRouteLog.warn("Request body too large once decoded", {{"error", parsed.error().text}});
    co_return std::unexpected(
        refuse(x, 413, "validation_error",
               invalid_request_response(413, "Request body too large: " + parsed.error().text)));
  }
  if (!parsed) {
    kRouteLog.error("Invalid JSON in request body", {{"error", parsed.error().text}});
    co_return std::unexpected(
        refuse(x, 400, "validation_error",
               invalid_request_response(400, "Invalid JSON: " + parsed.error().text)));
  }
  enter_request_span(x);
  auto decoded = chat::ChatCompletionRequest::from_value(std::move(*parsed));
  if (!decoded) {
    kRouteLog.warn("Invalid request body", {{"error", decoded.error()}});
    co_return std::unexpected(
        refuse(x, 400, "validation_error",
               invalid_request_response(400, "Invalid request: " + decoded.error())));
  }
  co_return std::move(*decoded);
}

// The request read from the body's text without a generic value of it, when the text is one.
// Whatever the text reader refuses is decoded again through a value, whose refusals the client
// gets.
asio::awaitable<std::expected<chat::ChatCompletionRequest, http::Response>> decode_request(
    Exchange& x) {
  if (x.request.body.size() <= kDirectDecodeLimit) {
    if (auto direct = chat::ChatCompletionRequest::from_text(x.request.body)) {
      std::string().swap(x.request.body);
      enter_request_span(x);
      co_return std::move(*direct);
    }
  }
  co_return co_await decode_value(x);
}

}  // namespace

asio::awaitable<Finished> decode(Exchange& x) {
  if (const auto& failed = x.request.body_error) {
    kRouteLog.error("Failed to read request body", {{"error", *failed}});
    co_return refuse(x, 400, "validation_error",
                     invalid_request_response(400, "Failed to read request body: " + *failed));
  }
  auto decoded = co_await decode_request(x);
  if (!decoded) co_return std::move(decoded.error());
  x.chat = std::move(*decoded);
  for (auto [missing, message] : {std::pair{x.chat.model.empty(), "Missing required field: model"},
                                  {x.chat.messages.empty(), "Missing required field: messages"}}) {
    if (!missing) continue;
    kRouteLog.warn(message);
    co_return refuse(x, 400, "validation_error", invalid_request_response(400, message));
  }
  x.stream = x.chat.stream.value_or(false);
  x.replay_usage = x.stream && asks_for_usage(x.chat.extra);
  x.text = extract_text_content(x.chat.messages);
  x.request_id = generate_request_id();
  co_return std::nullopt;
}

}  // namespace plovrek::server::routes::chat_completions
