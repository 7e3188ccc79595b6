/*
 * Splits a word into vocabulary ids by taking the longest matching piece from the left, over and
 * over. from_json loads the vocabulary and settings and works out the longest entry, which
 * tokenize uses to bound its candidates. Lookups go through token_to_id, for the pieces and the
 * unknown token alike.
 */
#include "signals/tokenizer/wordpiece.hpp"

#include <fmt/format.h>

#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

// Counts the bytes that start a code point, so "é" (C3 A9) counts as 1.
std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char byte : text) n += is_continuation(byte) ? 0 : 1;
  return n;
}

}  // namespace

Result<std::unique_ptr<const Model>> WordPiece::from_json(const nlohmann::json& config) {
  constexpr std::string_view kWhat = "model WordPiece";
  std::unique_ptr<WordPiece> model(new WordPiece());
  auto vocab = read_vocabulary(config, kWhat);
  if (!vocab) return std::unexpected(vocab.error());
  model->vocab_ = std::move(*vocab);
  auto unk = json_fields::optional_string(config, "unk_token", kWhat);
  if (!unk) return std::unexpected(unk.error());
  model->unk_token_ = unk->value_or("[UNK]");
  auto prefix = json_fields::optional_string(config, "continuing_subword_prefix", kWhat);
  if (!prefix) return std::unexpected(prefix.error());
  model->prefix_ = prefix->value_or("##");
  auto max_chars = json_fields::optional_unsigned(config, "max_input_chars_per_word", kWhat);
  if (!max_chars) return std::unexpected(max_chars.error());
  model->max_chars_ = static_cast<std::size_t>(max_chars->value_or(100));
  // Has to run after the vocabulary is in place; with longest_token_ left at 0, no candidate would
  // be tried.
  for (const auto& [token, id] : model->vocab_) {
    model->longest_token_ = std::max(model->longest_token_, token.size());
  }
  return std::unique_ptr<const Model>(std::move(model));
}

std::optional<std::uint32_t> WordPiece::token_to_id(std::string_view token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

Result<void> WordPiece::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  // A missing unk token is reported when a word first needs it, not at load time.
  auto unk = [&]() -> Result<void> {
    const auto id = token_to_id(unk_token_);
    if (!id) return fail(fmt::format("unk token '{}' is not in the vocabulary", unk_token_));
    ids.push_back(*id);
    return {};
  };
  if (count_code_points(word) > max_chars_) return unk();

  // Pieces are held here until the whole word has matched, so a failure midway leaves no partial
  // ids in the caller's vector.
  std::vector<std::uint32_t> pieces;
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    // No entry is longer than longest_token_, so longer candidates need not be tried.
    const std::size_t budget =
        longest_token_ - (start > 0 ? std::min(prefix_.size(), longest_token_) : 0);
    // With a longest entry of 8 bytes and prefix "##", later pieces try at most 6 bytes of the
    // word. The loop below moves end back to the start of a code point if the cut falls inside
    // one.
    std::size_t end = std::min(word.size(), start + budget);
    while (end < word.size() && is_continuation(word[end])) --end;
    std::optional<std::uint32_t> found;
    // With "un", "##aff" and "##able" in the vocabulary, "unaffable" shrinks to "un", then
    // "##aff", then "##able". Each failed try drops one whole code point from the end.
    while (end > start) {
      candidate.clear();
      if (start > 0) candidate = prefix_;
      candidate.append(word.substr(start, end - start));
      if ((found = token_to_id(candidate))) break;
      do {
        --end;
      } while (end > start && is_continuation(word[end]));
    }
    if (!found) return unk();
    pieces.push_back(*found);
    start = end;
  }
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  return {};
}

}  // namespace plovrek::signals::tokenizer
