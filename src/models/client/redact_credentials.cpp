#include "models/client/redact_credentials.hpp"

#include <cstddef>

namespace plovrek::models::client {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Shorter runs after "sk-" are ordinary words ("sk-learn"); provider keys are far longer.
constexpr std::size_t kMinKeyShapedChars = 20;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_key_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '"' ||
         c == '\'' || c == '\\' || c == ',';
}

bool starts_word_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

std::string replace_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(kRedacted);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

// Replaces the token after every "bearer" + blanks that starts a word.
std::string redact_bearer_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool word_start = i == 0 || !is_alnum(text[i - 1]);
    if (word_start && starts_word_ci(text, i, "bearer")) {
      std::size_t token = i + 6;
      while (token < text.size() && is_blank(text[token])) ++token;
      std::size_t end = token;
      while (end < text.size() && !ends_token(text[end])) ++end;
      if (token > i + 6 && end > token) {
        out.append(text.substr(i, token - i));
        out.append(kRedacted);
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string redact_key_shaped_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool word_start = i == 0 || !is_key_char(text[i - 1]);
    if (word_start && text.substr(i, 3) == "sk-") {
      std::size_t end = i + 3;
      while (end < text.size() && is_key_char(text[end])) ++end;
      if (end - (i + 3) >= kMinKeyShapedChars) {
        out.append(kRedacted);
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text, const std::optional<utils::Secret>& key) {
  std::string out = key && !key->empty() ? replace_all(text, key->expose()) : std::string(text);
  out = redact_bearer_tokens(out);
  return redact_key_shaped_tokens(out);
}

}  // namespace plovrek::models::client
