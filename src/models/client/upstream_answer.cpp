/*
 * Reads meaning out of upstream answers: context-length rejections, errors under a success status,
 * the serving provider, and the message, retry hint and status line that may be quoted. The
 * functions keep no state and answer unexpected input with a plain no or none. Those that take
 * bytes parse them first, while the variants on a parsed value spare a caller a second parse.
 */
#include "models/client/upstream_answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <utility>
#include <vector>

#include "models/http_client/ascii_case.hpp"
#include "utils/json/parse.hpp"
#include "utils/utf8.hpp"

namespace plovrek::models::client {
namespace {

bool mentions_context_length(std::string_view text) {
  const std::string lowered = http_client::ascii_lower(text);
  return lowered.find("maximum context length") != std::string::npos ||
         lowered.find("context_length_exceeded") != std::string::npos;
}

std::string_view trim_white(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  // Blank text returns early, so the length below is not computed from npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool is_context_length_error(std::uint16_t status, std::string_view text) {
  if (status != 400) return false;
  auto parsed = utils::json::parse(text);
  // A body that is not JSON, such as plain text or an HTML page, is searched as a whole.
  if (!parsed) return mentions_context_length(text);
  // Starts at the whole value and moves to its `error` member if there is one, so {"code": ...}
  // and {"error": {"code": ...}} are judged alike.
  const nlohmann::json* error = &*parsed;
  if (parsed->is_object()) {
    if (auto found = parsed->find("error"); found != parsed->end()) error = &*found;
  }
  if (error->is_string()) return mentions_context_length(error->get_ref<const std::string&>());
  if (!error->is_object()) return false;
  // The code has to equal the name, while a message need only contain one of the phrases. A
  // numeric or different code falls through to the message.
  if (auto code = error->find("code");
      code != error->end() && code->is_string() &&
      http_client::ascii_lower(code->get_ref<const std::string&>()) == "context_length_exceeded") {
    return true;
  }
  if (auto message = error->find("message"); message != error->end() && message->is_string()) {
    return mentions_context_length(message->get_ref<const std::string&>());
  }
  return false;
}

bool may_be_object(std::string_view text) {
  // Skips only the four characters JSON counts as white space. The rest of the text is not looked
  // at, so "{oops" passes too.
  const auto start = text.find_first_not_of(" \t\n\r");
  return start != std::string_view::npos && text[start] == '{';
}

std::optional<std::string> extract_serving_provider(std::string_view body) {
  if (!may_be_object(body)) return std::nullopt;
  std::vector<std::string> repeated;
  auto parsed = utils::json::parse_document(body, &repeated);
  if (!parsed) return std::nullopt;
  // A parsed object holds a key once, so the repetition can be learned only from the list the
  // parser fills.
  const bool provider_repeated =
      std::find(repeated.begin(), repeated.end(), "provider") != repeated.end();
  return serving_provider_of(*parsed, provider_repeated);
}

std::optional<std::string> serving_provider_of(const nlohmann::json& body, bool provider_repeated) {
  if (!body.is_object() || provider_repeated) return std::nullopt;
  auto found = body.find("provider");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  const auto& provider = found->get_ref<const std::string&>();
  if (provider.empty()) return std::nullopt;
  return provider;
}

bool backend_reports_serving_provider(const std::optional<std::string>& provider) {
  if (!provider) return true;
  const std::string_view trimmed = trim_white(*provider);
  // Trimmed and lowered before the comparison, so " OpenRouter " counts as well.
  return trimmed.empty() || http_client::ascii_lower(trimmed) == "openrouter";
}

bool is_error_answer(std::string_view body) {
  auto parsed = utils::json::parse(body);
  // A body that does not parse is not an error answer.
  return parsed && is_error_answer_value(*parsed);
}

bool is_error_answer_value(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto error = body.find("error");
  if (error == body.end() || error->is_null()) return false;
  auto choices = body.find("choices");
  // A non-empty `choices` array outweighs the error: {"error": {}, "choices": []} is an error
  // answer, the same with one choice is not.
  return choices == body.end() || !choices->is_array() || choices->empty();
}

std::optional<std::string> upstream_error_message(std::string_view body) {
  if (!may_be_object(body)) return std::nullopt;
  auto parsed = utils::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  // An empty message comes back as empty text, not as none.
  return message->get<std::string>();
}

std::optional<std::string> passable_retry_after(std::optional<std::string_view> header) {
  constexpr std::size_t kLongest = 128;
  if (!header || header->empty() || header->size() > kLongest) return std::nullopt;
  for (const char c : *header) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7E). A tab fails as well, unlike in printable_content_type.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return std::string(*header);
}

std::string status_display(unsigned status) {
  // Beast's reason phrases, except for the few codes where the phrases shown so far differ.
  constexpr std::string_view kUnknown = "<unknown status code>";
  std::string_view phrase;
  switch (status) {
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 444:
    case 499:
    case 599:
      phrase = kUnknown;
      break;
    default: {
      namespace http = boost::beast::http;
      // A code Beast does not know yields "<unknown-status>", which is reworded: 299 gives "299
      // <unknown status code>".
      const auto reason = http::obsolete_reason(http::int_to_status(status));
      phrase =
          reason == "<unknown-status>" ? kUnknown : std::string_view(reason.data(), reason.size());
    }
  }
  return fmt::format("{} {}", status, phrase);
}

std::string lossy_text(std::string_view body) { return utils::to_valid_utf8(body); }

std::string shortened_text(std::string_view text, std::size_t max_chars, bool mark_truncation) {
  // `text` is valid UTF-8: a character starts at every byte that is not a continuation byte.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts only when one more character begins, so text of exactly `max_chars` comes back whole
    // and unmarked. With a limit of 2, "aéb" is cut at byte 3 and gives "aé", never half a
    // character. The mark is added on top of the limit.
    if (chars == max_chars) {
      std::string out(text.substr(0, i));
      if (mark_truncation) out.append("...[truncated]");
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

}  // namespace plovrek::models::client
