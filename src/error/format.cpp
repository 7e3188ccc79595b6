/*
 * Builds the text shown for a failed command. format_cli_error walks the chain and stops at the
 * first link that carries a typed error, taking text, path and location from it. With a path it
 * writes the located form and the other links are not shown; without one the text becomes the
 * fallback of format_error_chain, so a longer chain shows its context instead. For Io errors the
 * path is guessed from the message by extract_file_path_from_message.
 */
#include "error/format.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace plovrek::error::format {

namespace {

// Decodes one UTF-8 code point; an invalid byte reads as U+FFFD of length 1.
char32_t decode_one(std::string_view s, std::size_t& len) {
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
          c);
  len = static_cast<std::size_t>(i);
  // U8_NEXT reports malformed input as a negative value, which must be replaced before the cast to
  // an unsigned character type.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t cp) {
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_charType(cp) == U_DECIMAL_DIGIT_NUMBER ||
         u_charType(cp) == U_LETTER_NUMBER || u_charType(cp) == U_OTHER_NUMBER;
}

struct Rendered {
  std::string text;
  std::optional<std::string> path;
  std::optional<Location> location;
};

// Looks at the command-layer error first, then at the library error. An empty result tells the
// caller's loop to try the next link.
std::optional<Rendered> from_typed_link(const ErrorChain::Link& link) {
  if (link.cli_error != nullptr) {
    const auto& e = *link.cli_error;
    if (e.kind() == cli::CliErrorKind::Library) {
      // The dereference relies on wrapped() being set for the Library kind, which was just tested.
      const auto& inner = *e.wrapped();
      std::string text = inner.to_string();
      if (inner.kind() == library::ErrorKind::Io) {
        // The path is taken before the text is moved into the result. It owns its characters, so
        // the move cannot leave it dangling.
        auto path = extract_file_path_from_message(text);
        return Rendered{std::move(text), std::move(path), std::nullopt};
      }
      return Rendered{std::move(text), inner.file_path(), inner.location()};
    }
    return Rendered{e.message(), e.file_path(), e.location()};
  }
  if (link.error != nullptr) {
    const auto& e = *link.error;
    std::string text = e.to_string();
    if (e.kind() == library::ErrorKind::Io) {
      auto path = extract_file_path_from_message(text);
      return Rendered{std::move(text), std::move(path), std::nullopt};
    }
    return Rendered{std::move(text), e.file_path(), e.location()};
  }
  return std::nullopt;
}

// A token of a path: up to white space or ':'.
std::string_view path_token(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size()) {
    std::size_t len = 0;
    char32_t cp = decode_one(text.substr(end), len);
    // Stopping at ':' separates a path from the reason after it: "/etc/a.yml: denied" gives
    // "/etc/a.yml".
    if (cp == U':' || is_white_space(cp)) break;
    end += len;
  }
  return text.substr(start, end - start);
}

// Letters and digits of other scripts pass, because the test works on code points and not on
// bytes. An empty token also passes, but the caller's token starts with '/'.
bool path_chars_ok(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size()) {
    std::size_t len = 0;
    char32_t cp = decode_one(token.substr(i), len);
    if (!(is_alphanumeric(cp) || cp == U'/' || cp == U'.' || cp == U'-' || cp == U'_')) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string format_cli_error(const ErrorChain& failure) {
  auto links = failure.links();
  std::optional<Rendered> found;
  for (const auto& link : links) {
    if ((found = from_typed_link(link))) break;
  }
  if (!found) found = Rendered{failure.to_string(), std::nullopt, std::nullopt};
  // A location without a path is dropped here, since a line number means nothing without its file.
  if (!found->path) return format_error_chain(failure, std::move(found->text));
  // Positions are 1-based: line 0 stands for a position that is not known.
  if (found->location && found->location->line != 0) {
    return fmt::format("{}:{}:{}: {}", *found->path, found->location->line, found->location->column,
                       found->text);
  }
  return fmt::format("{}: {}", *found->path, found->text);
}

std::string format_error_chain(const ErrorChain& failure, std::string fallback) {
  std::vector<std::string> kept;
  for (auto& link : failure.links()) {
    // Only neighbours are compared, so "a", "a", "b", "a" becomes "a: b: a". The comparison has to
    // come before the move empties the link's text.
    if (kept.empty() || kept.back() != link.text) kept.push_back(std::move(link.text));
  }
  if (kept.size() < 2) return fallback;
  return fmt::format("{}", fmt::join(kept, ": "));
}

std::optional<std::string> extract_file_path_from_message(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view token = path_token(text, slash);
    std::size_t after = slash + token.size();
    bool url_colon = after < text.size() && text.substr(after).starts_with("://");
    if (!url_colon && token.find("://") == std::string_view::npos && !token.starts_with("//") &&
        !token.starts_with("/api/") && path_chars_ok(token)) {
      // The search began at the slash, so the dot of "./conf/a.yml" lies just before the token and
      // is put back.
      if (slash > 0 && text[slash - 1] == '.') return "." + std::string(token);
      return std::string(token);
    }
  }
  // Second attempt, without the character test: "./a+b.yml" fails above because of '+', yet is
  // returned whole here.
  if (auto dot = text.find("./"); dot != std::string_view::npos) {
    std::string_view token = path_token(text, dot);
    if (token.size() > 1 && token.starts_with("./")) return std::string(token);
  }
  return std::nullopt;
}

std::string format_error_code(std::int32_t code, std::string_view rendered) {
  return fmt::format("Error (code: {}): {}", code, rendered);
}

}  // namespace plovrek::error::format
