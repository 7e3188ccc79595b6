/*
 * Cuts added tokens out of input text so that the model tokenises only what lies between them.
 * Loading puts their contents into two pattern lists, one for text as given and one for normalised
 * text, and both point back into one token list by index. Extraction runs the first list over the
 * input, then normalises the remaining pieces and runs the second list over them. The normaliser
 * given to extraction has to match the one given at loading, or patterns of the second list may no
 * longer fit the text.
 */
#include "signals/tokenizer/added_vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/normalizer.hpp"
#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

// The code point that ends `text` / starts `text` (U+FFFD when none).
char32_t last_char(std::string_view text) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) until just after the lead byte; the
  // decrement below then takes in the lead byte. For "é" (C3 A9) i goes from 2 to 1 to 0, so
  // decode gets both bytes.
  std::size_t i = text.size();
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xc0) == 0x80) --i;
  if (i == 0 && text.empty()) return 0xfffd;
  if (i > 0) --i;
  const auto c = unicode::decode(text.substr(i));
  return c.empty() ? 0xfffd : c.back();
}
char32_t first_char(std::string_view text) {
  if (text.empty()) return 0xfffd;
  const auto n =
      std::min(unicode::sequence_length(static_cast<unsigned char>(text[0])), text.size());
  const auto c = unicode::decode(text.substr(0, n));
  return c.empty() ? 0xfffd : c[0];
}

bool is_word_char(char32_t c) { return c == '_' || unicode::is_alphanumeric(c); }

// Start of the white space at the end of `text`.
std::size_t trailing_space_start(std::string_view text) {
  // i stays on a character boundary and moves left by one white-space character at a time. "ab"
  // followed by two spaces gives 2; text with no white space at its end gives its full size.
  std::size_t i = text.size();
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const auto c = unicode::decode(text.substr(start, i - start));
    if (c.empty() || !unicode::is_white_space(c[0])) break;
    i = start;
  }
  return i;
}

// Bytes of white space at the start of `text`.
std::size_t leading_space_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto n =
        std::min(unicode::sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const auto c = unicode::decode(text.substr(i, n));
    if (c.empty() || !unicode::is_white_space(c[0])) break;
    i += n;
  }
  return i;
}

}  // namespace

Result<AddedVocabulary> AddedVocabulary::from_json(const nlohmann::json& added_tokens,
                                                   const Normalizer* normalizer) {
  AddedVocabulary vocabulary;
  if (added_tokens.is_null()) return vocabulary;
  if (!added_tokens.is_array()) return fail("field 'added_tokens' must be an array");
  constexpr std::string_view kWhat = "added token";
  for (const auto& entry : added_tokens) {
    AddedToken token;
    auto id = json_fields::optional_unsigned(entry, "id", kWhat);
    auto content = json_fields::optional_string(entry, "content", kWhat);
    // A missing, null or wrongly typed field ends here, and so does an entry that is not an
    // object. The range test has to come before the cast below, which would cut a larger id down
    // to 32 bits.
    if (!id || !content || !*id || !*content || **id > UINT32_MAX) {
      return fail("an added token needs an id and a content");
    }
    token.id = static_cast<std::uint32_t>(**id);
    token.content = **content;
    auto special = json_fields::boolean(entry, "special", false, kWhat);
    auto single_word = json_fields::boolean(entry, "single_word", false, kWhat);
    auto lstrip = json_fields::boolean(entry, "lstrip", false, kWhat);
    auto rstrip = json_fields::boolean(entry, "rstrip", false, kWhat);
    if (!special || !single_word || !lstrip || !rstrip) {
      return fail(fmt::format("added token '{}' has an invalid flag", token.content));
    }
    // Special tokens default to matching the raw text.
    auto normalized = json_fields::boolean(entry, "normalized", !*special, kWhat);
    if (!normalized) return std::unexpected(normalized.error());
    token.special = *special;
    token.single_word = *single_word;
    token.lstrip = *lstrip;
    token.rstrip = *rstrip;
    token.normalized = *normalized;
    // An empty pattern would match without moving the scan forward, and split would never finish.
    // Content that normalises to nothing is kept out of the patterns below for the same reason,
    // though its token stays in the list.
    if (token.content.empty()) continue;
    // Read before the push below, so it is the slot this token is about to take.
    const std::size_t index = vocabulary.tokens_.size();
    if (token.normalized) {
      std::string pattern = normalizer ? normalizer->normalize(token.content) : token.content;
      if (!pattern.empty()) vocabulary.normalized_patterns_.push_back({std::move(pattern), index});
    } else {
      vocabulary.raw_patterns_.push_back({token.content, index});
    }
    vocabulary.tokens_.push_back(std::move(token));
  }
  // Longest first, so the first pattern that matches at a position is the longest.
  for (auto* patterns : {&vocabulary.raw_patterns_, &vocabulary.normalized_patterns_}) {
    // Being stable, the sort keeps file order among equal lengths: if two tokens normalise to the
    // same pattern, the one listed first wins.
    std::stable_sort(patterns->begin(), patterns->end(), [](const Pattern& a, const Pattern& b) {
      return a.text.size() > b.text.size();
    });
  }
  return vocabulary;
}

void AddedVocabulary::split(std::string_view text, const std::vector<Pattern>& patterns,
                            std::vector<TextPiece>& out) const {
  std::size_t emitted = 0;  // end of the last piece written
  std::size_t pos = 0;      // where the next match may start
  while (!patterns.empty() && pos < text.size()) {
    std::size_t begin = text.size();
    const Pattern* best = nullptr;
    for (std::size_t at = pos; at < text.size() && best == nullptr; ++at) {
      for (const Pattern& p : patterns) {
        if (text.compare(at, p.text.size(), p.text) == 0) {
          best = &p;
          begin = at;
          break;
        }
      }
    }
    if (best == nullptr) break;
    std::size_t end = begin + best->text.size();
    // pos moves past the match even if it is rejected below, while emitted stays, so rejected text
    // joins the next plain piece. A single_word token "cat" matches "concat" at 3, is refused
    // because of the "n" before it, and the word comes out whole. Shorter patterns at that
    // position are not tried.
    pos = end;
    const AddedToken& token = tokens_[best->token];
    if (token.single_word) {
      const bool starts_word = begin == 0 || !is_word_char(last_char(text.substr(0, begin)));
      const bool ends_word = end == text.size() || !is_word_char(first_char(text.substr(end)));
      if (!starts_word || !ends_word) continue;
    }
    // Stripped white space becomes part of the token's own piece, and the bound by emitted keeps
    // it out of the piece already written. With both flags set, "a  [M] b" matches bytes 3 to 6,
    // widens to 1 to 7 and yields "a", "  [M] " and "b".
    if (token.lstrip) begin = std::max(trailing_space_start(text.substr(0, begin)), emitted);
    if (token.rstrip) end += leading_space_length(text.substr(end));
    if (begin < emitted) continue;
    if (emitted < begin) out.push_back({std::string(text.substr(emitted, begin - emitted)), {}});
    out.push_back({std::string(text.substr(begin, end - begin)), token.id});
    emitted = end;
    pos = end;
  }
  if (emitted < text.size()) out.push_back({std::string(text.substr(emitted)), {}});
}

std::vector<TextPiece> AddedVocabulary::extract_and_normalize(std::string_view text,
                                                              const Normalizer* normalizer) const {
  std::vector<TextPiece> raw;
  split(text, raw_patterns_, raw);
  std::vector<TextPiece> out;
  for (TextPiece& piece : raw) {
    if (piece.id) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string normalized = normalizer ? normalizer->normalize(piece.text) : piece.text;
    // Pieces are split one at a time, so a normalised pattern cannot match across a raw token, and
    // the edge of a piece counts as a word edge for single_word.
    split(normalized, normalized_patterns_, out);
  }
  std::erase_if(out, [](const TextPiece& p) { return !p.id && p.text.empty(); });
  return out;
}

}  // namespace plovrek::signals::tokenizer
