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

// A credential found by a scan: the text from the scan position up to `keep` stays, the text
// from `keep` up to `end` is replaced.
struct Credential {
  std::size_t keep;
  std::size_t end;
};

// The token after "bearer" + blanks, for a "bearer" that starts a word at `at`.
std::optional<Credential> bearer_token_at(std::string_view text, std::size_t at) {
  const bool word_start = at == 0 || !is_alnum(text[at - 1]);
  if (!word_start || !starts_word_ci(text, at, "bearer")) return std::nullopt;
  std::size_t token = at + 6;
  while (token < text.size() && is_blank(text[token])) ++token;
  std::size_t end = token;
  while (end < text.size() && !ends_token(text[end])) ++end;
  if (token == at + 6 || end == token) return std::nullopt;
  return Credential{token, end};
}

// "sk-" and at least kMinKeyShapedChars key characters, starting a word at `at`.
std::optional<Credential> key_shaped_token_at(std::string_view text, std::size_t at) {
  const bool word_start = at == 0 || !is_key_char(text[at - 1]);
  if (!word_start || text.substr(at, 3) != "sk-") return std::nullopt;
  std::size_t end = at + 3;
  while (end < text.size() && is_key_char(text[end])) ++end;
  if (end - (at + 3) < kMinKeyShapedChars) return std::nullopt;
  return Credential{at, end};
}

// The text with every credential `find` reports replaced; the scan goes on after each one.
std::string redact_each(std::string_view text,
                        std::optional<Credential> (*find)(std::string_view, std::size_t)) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::optional<Credential> found = find(text, i)) {
      out.append(text.substr(i, found->keep - i));
      out.append(kRedacted);
      i = found->end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text, const std::optional<utils::Secret>& key) {
  std::string out = key && !key->empty() ? replace_all(text, key->expose()) : std::string(text);
  out = redact_each(out, bearer_token_at);
  return redact_each(out, key_shaped_token_at);
}

}  // namespace plovrek::models::client
