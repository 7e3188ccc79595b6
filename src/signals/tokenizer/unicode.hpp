#pragma once

#include <string>
#include <string_view>

namespace plovrek::signals::tokenizer::unicode {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid(std::string_view text);
// Code points of UTF-8 text; an invalid sequence becomes U+FFFD.
std::u32string decode(std::string_view text);
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view text);
// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead);

bool is_white_space(char32_t c);      // Unicode White_Space
bool is_other(char32_t c);            // general category C*
bool is_punctuation(char32_t c);      // general category P*
bool is_mark_nonspacing(char32_t c);  // Mn
bool is_alphanumeric(char32_t c);     // Alphabetic or N*
bool is_ascii_punctuation(char32_t c);

// Full lower-case mapping of one code point on its own (U+0130 gives "i" U+0307; a
// lone sigma is never final), which is how the tokenizer files' library lowercases.
void append_lowercase(std::u32string& out, char32_t c);
std::string lowercase(std::string_view text);

enum class Form { Nfc, Nfd, Nfkc };
std::string normalize(Form form, std::string_view text);

}  // namespace plovrek::signals::tokenizer::unicode
