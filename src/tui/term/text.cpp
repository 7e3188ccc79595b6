/*
 * Turns UTF-8 bytes into drawable symbols with a column width. next_symbol is the centre: it
 * decodes one code point at a time, looks up its width, replaces controls and gathers the
 * zero-width characters that follow. display_width adds up its results, and the padding functions
 * fill up to a width measured that way. Malformed bytes are consumed one at a time, so a scan
 * always moves forward.
 */
#include "tui/term/text.hpp"

#include <unicode/uchar.h>

namespace plovrek::tui::term {

DecodedCodePoint decode_utf8(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // they end in the replacement case, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementCharacter, 1};
  }
  if (text.size() < length) return {kReplacementCharacter, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementCharacter, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800, so only E0 is consumed here
  // and the two 80 bytes each give another U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacementCharacter, 1};
  }
  return {cp, length};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

int char_width(char32_t cp) {
  if (cp < 0x7F) return 1;  // ASCII, controls included (they are drawn as U+FFFD)
  if (is_control(cp)) return 1;
  const auto c = static_cast<UChar32>(cp);
  if (cp == 0xAD) return 1;                    // soft hyphen is shown
  // ICU classes these as letters, so the category test below would not make them zero-width.
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
      return 0;
    default:
      break;
  }
  const auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

std::optional<Symbol> next_symbol(std::string_view& rest) {
  while (!rest.empty()) {
    auto [cp, length] = decode_utf8(rest);
    rest.remove_prefix(length);
    int width = char_width(cp);
    if (width == 0) continue;  // nothing to combine with
    Symbol symbol{{}, static_cast<std::uint8_t>(width)};
    append_utf8(symbol.text, is_control(cp) ? kReplacementCharacter : cp);
    // Zero-width characters that follow join this cell.
    while (!rest.empty()) {
      // Only peeks: the bytes leave rest once the character is known to join, so a following base
      // character stays for the next call.
      auto [next, next_length] = decode_utf8(rest);
      if (is_control(next) || char_width(next) != 0) break;
      append_utf8(symbol.text, next);
      rest.remove_prefix(next_length);
    }
    return symbol;
  }
  return std::nullopt;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  while (auto symbol = next_symbol(text)) width += symbol->width;
  return width;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t have = display_width(text);
  // Counts columns, not bytes: 日本 is 6 bytes but 4 columns, so a width of 6 adds two spaces.
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t have = display_width(text);
  std::string out;
  if (have < width) out.append(width - have, ' ');
  out.append(text);
  return out;
}

}  // namespace plovrek::tui::term
