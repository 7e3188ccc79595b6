/*
 * Cuts text into words by rewriting a vector of pieces in place, one step after another. The
 * splitting classes share one path: a Matcher finds byte ranges in a piece, cover fills the gaps
 * between them, apply_behavior drops or merges the stretches, and split_pieces copies out the
 * substrings. The classes differ in their matcher, behavior and invert flag, and byte-level
 * handling adds a prefix space before the split and an alphabet mapping after it.
 * make_pre_tokenizer compiles the patterns it needs at load, so a pattern that doesn't compile
 * fails there.
 */
#include "signals/tokenizer/pre_tokenizer.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/regex.hpp"
#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

// Order matters, as the first alternative that fits wins. An optional leading space stays with the
// word after it, and \s+(?!\S) gives back the last blank of a run for that purpose: "a", two
// spaces, "b" splits into "a", one space, and " b".
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A stretch of a piece and whether the pattern matched it; stretches cover the piece.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool match;
};

// Needs matches in ascending order without overlap. For length 5 and one match [2,3) it returns
// [0,2), [2,3) and [3,5), with only the middle one flagged; invert swaps the flags but not the
// ranges. With no matches, a non-empty piece becomes a single stretch.
std::vector<Span> cover(std::size_t length,
                        const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                        bool invert) {
  std::vector<Span> spans;
  std::size_t previous = 0;
  for (const auto& [b, e] : matches) {
    if (previous != b) spans.push_back({previous, b, invert});
    spans.push_back({b, e, !invert});
    previous = e;
  }
  if (previous != length) spans.push_back({previous, length, invert});
  return spans;
}

// Decides what becomes of the flagged stretches. Splitting "a--b" on "-" gives "a", "b" for
// Removed; "a", "-", "-", "b" for Isolated; "a-", "-", "b" for MergedWithPrevious; "a", "-", "-b"
// for MergedWithNext; and "a", "--", "b" for Contiguous.
std::vector<std::pair<std::size_t, std::size_t>> apply_behavior(std::vector<Span> spans,
                                                                Behavior behavior) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Removed:
      for (const Span& s : spans) {
        if (!s.match) out.emplace_back(s.begin, s.end);
      }
      break;
    case Behavior::Isolated:
      for (const Span& s : spans) out.emplace_back(s.begin, s.end);
      break;
    case Behavior::MergedWithPrevious:
      for (const Span& s : spans) {
        // Only the first match of a run joins the text before it. A match at the very start has
        // nothing to join and stands alone.
        if (s.match && !previous_match && !out.empty()) {
          out.back().second = s.end;
        } else {
          out.emplace_back(s.begin, s.end);
        }
        previous_match = s.match;
      }
      break;
    case Behavior::MergedWithNext:
      // Walks from the end, so previous_match describes the stretch to the right and out.back() is
      // the piece to extend leftwards. The result is then in reverse order, hence the reversal
      // after the loop.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !previous_match && !out.empty()) {
          out.back().first = it->begin;
        } else {
          out.emplace_back(it->begin, it->end);
        }
        previous_match = it->match;
      }
      std::reverse(out.begin(), out.end());
      break;
    case Behavior::Contiguous:
      for (const Span& s : spans) {
        // previous_match starts as false, so a first stretch that isn't a match would compare
        // equal; the empty test stops it from reaching back() on an empty vector.
        if (s.match == previous_match && !out.empty()) {
          out.back().second = s.end;
        } else {
          out.emplace_back(s.begin, s.end);
        }
        previous_match = s.match;
      }
      break;
  }
  return out;
}

using Matcher =
    std::function<Result<std::vector<std::pair<std::size_t, std::size_t>>>(std::string_view)>;

// Runs the matcher on each piece separately, so its offsets count bytes from the start of that
// piece and no match can span two pieces.
Result<void> split_pieces(std::vector<std::string>& pieces, const Matcher& matcher,
                          Behavior behavior, bool invert) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    auto matches = matcher(piece);
    if (!matches) return std::unexpected(matches.error());
    for (const auto& [b, e] : apply_behavior(cover(piece.size(), *matches, invert), behavior)) {
      // Filters out zero-width stretches, such as an empty match would leave, to keep empty words
      // from the model.
      if (e > b) out.push_back(piece.substr(b, e - b));
    }
  }
  // Assigned only once all pieces have been split, so a matcher error leaves the caller's vector
  // as it was.
  pieces = std::move(out);
  return {};
}

// Every code point for which `pred` holds is a match of its own.
Matcher char_matcher(bool (*pred)(char32_t)) {
  return [pred](std::string_view text) -> Result<std::vector<std::pair<std::size_t, std::size_t>>> {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    std::size_t i = 0;
    while (i < text.size()) {
      // Steps by whole UTF-8 sequences but records byte offsets, as substr needs. In U+00E9
      // followed by a comma, the comma is the range [2,3). The min keeps a sequence cut off at the
      // end of the text from running past it.
      const std::size_t n =
          std::min(unicode::sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
      const std::u32string c = unicode::decode(text.substr(i, n));
      if (!c.empty() && pred(c[0])) matches.emplace_back(i, i + n);
      i += n;
    }
    return matches;
  };
}

// The lambda holds its own shared_ptr, so the compiled pattern lives as long as any copy of the
// matcher.
Matcher regex_matcher(std::shared_ptr<const Regex> regex) {
  return [regex](std::string_view text) { return regex->find_all(text); };
}

Matcher literal_matcher(std::string literal) {
  return
      [literal](std::string_view text) -> Result<std::vector<std::pair<std::size_t, std::size_t>>> {
        std::vector<std::pair<std::size_t, std::size_t>> matches;
        // An empty literal would be found at every position and the search would then advance by
        // 0, looping forever. Returning no matches leaves the piece whole.
        if (literal.empty()) return matches;
        // Searching resumes after the match, so ranges never overlap, as cover requires: "aa" in
        // "aaa" is found once, at [0,2).
        for (std::size_t at = text.find(literal); at != std::string_view::npos;
             at = text.find(literal, at + literal.size())) {
          matches.emplace_back(at, at + literal.size());
        }
        return matches;
      };
}

bool is_bert_punctuation(char32_t c) {
  return unicode::is_ascii_punctuation(c) || unicode::is_punctuation(c);
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  // White space goes first and is discarded, then punctuation is cut out but kept: "Hi, you"
  // becomes "Hi,", "you" and then "Hi", ",", "you".
  Result<void> pre_tokenize(std::vector<std::string>& pieces) const override {
    if (auto r =
            split_pieces(pieces, char_matcher(unicode::is_white_space), Behavior::Removed, false);
        !r) {
      return r;
    }
    return split_pieces(pieces, char_matcher(is_bert_punctuation), Behavior::Isolated, false);
  }
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  Result<void> pre_tokenize(std::vector<std::string>& pieces) const override {
    return split_pieces(pieces, char_matcher(unicode::is_white_space), Behavior::Removed, false);
  }
};

// Runs of word characters and runs of other non-blank characters.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  explicit WhitespacePreTokenizer(std::shared_ptr<const Regex> regex) : regex_(std::move(regex)) {}
  Result<void> pre_tokenize(std::vector<std::string>& pieces) const override {
    // The pattern describes the words to keep, so invert is true: its matches lose the flag and
    // the blanks between them gain it, and Removed drops those.
    return split_pieces(pieces, regex_matcher(regex_), Behavior::Removed, true);
  }

 private:
  std::shared_ptr<const Regex> regex_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Matcher matcher, Behavior behavior, bool invert)
      : matcher_(std::move(matcher)), behavior_(behavior), invert_(invert) {}
  Result<void> pre_tokenize(std::vector<std::string>& pieces) const override {
    return split_pieces(pieces, matcher_, behavior_, invert_);
  }

 private:
  Matcher matcher_;
  Behavior behavior_;
  bool invert_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::shared_ptr<const Regex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}

  Result<void> pre_tokenize(std::vector<std::string>& pieces) const override {
    // Done before the split and for every piece that reaches this step, not just the first. Only a
    // plain space counts as present, so a piece starting with a tab gets one too, and an empty
    // piece becomes a single space.
    if (add_prefix_space_) {
      for (std::string& piece : pieces) {
        if (!piece.starts_with(' ')) piece.insert(0, 1, ' ');
      }
    }
    if (regex_) {
      if (auto r = split_pieces(pieces, regex_matcher(regex_), Behavior::Isolated, false); !r) {
        return r;
      }
    }
    // Encoding has to come last: it turns a space into U+0120, which is a letter, so the pattern
    // would no longer find blanks to split at.
    for (std::string& piece : pieces) piece = byte_level_encode(piece);
    return {};
  }

 private:
  bool add_prefix_space_;
  // Null when use_regex is false; pieces are then encoded without being cut.
  std::shared_ptr<const Regex> regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<const PreTokenizer>> steps)
      : steps_(std::move(steps)) {}
  Result<void> pre_tokenize(std::vector<std::string>& pieces) const override {
    for (const auto& step : steps_) {
      // Stops at the first failure. Steps that already ran have changed pieces, so after an error
      // the vector may be half processed.
      if (auto r = step->pre_tokenize(pieces); !r) return r;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<const PreTokenizer>> steps_;
};

Result<std::unique_ptr<const PreTokenizer>> make_split(const nlohmann::json& config) {
  constexpr std::string_view kWhat = "pre_tokenizer Split";
  const auto pattern = config.find("pattern");
  // Exactly one key is required, so a pattern that gives both String and Regex is refused instead
  // of one silently winning.
  if (pattern == config.end() || !pattern->is_object() || pattern->size() != 1) {
    return fail(
        "pre_tokenizer Split: field 'pattern' must be {\"String\": ...} or {\"Regex\": ...}");
  }
  Matcher matcher;
  if (const auto s = pattern->find("String"); s != pattern->end() && s->is_string()) {
    matcher = literal_matcher(s->get<std::string>());
  } else if (const auto r = pattern->find("Regex"); r != pattern->end() && r->is_string()) {
    auto regex = Regex::compile(r->get<std::string>());
    if (!regex) return std::unexpected(regex.error());
    matcher = regex_matcher(*regex);
  } else {
    return fail(
        "pre_tokenizer Split: field 'pattern' must be {\"String\": ...} or {\"Regex\": ...}");
  }
  auto behavior_name = json_fields::optional_string(config, "behavior", kWhat);
  if (!behavior_name) return std::unexpected(behavior_name.error());
  static constexpr std::pair<std::string_view, Behavior> kBehaviors[] = {
      {"Removed", Behavior::Removed},
      {"Isolated", Behavior::Isolated},
      {"MergedWithPrevious", Behavior::MergedWithPrevious},
      {"MergedWithNext", Behavior::MergedWithNext},
      {"Contiguous", Behavior::Contiguous}};
  // Stays empty for a missing or unknown name, since the "" fallback equals no table entry. The
  // field therefore has no default, unlike invert.
  std::optional<Behavior> behavior;
  for (const auto& [name, value] : kBehaviors) {
    if (behavior_name->value_or("") == name) behavior = value;
  }
  if (!behavior) {
    return fail(
        fmt::format("pre_tokenizer Split: unsupported behavior '{}'", behavior_name->value_or("")));
  }
  auto invert = json_fields::boolean(config, "invert", false, kWhat);
  if (!invert) return std::unexpected(invert.error());
  return std::make_unique<SplitPreTokenizer>(std::move(matcher), *behavior, *invert);
}

Result<std::unique_ptr<const PreTokenizer>> make_byte_level(const nlohmann::json& config) {
  constexpr std::string_view kWhat = "pre_tokenizer ByteLevel";
  auto prefix = json_fields::boolean(config, "add_prefix_space", true, kWhat);
  if (!prefix) return std::unexpected(prefix.error());
  auto use_regex = json_fields::boolean(config, "use_regex", true, kWhat);
  if (!use_regex) return std::unexpected(use_regex.error());
  std::shared_ptr<const Regex> regex;
  if (*use_regex) {
    auto compiled = Regex::compile(kByteLevelPattern);
    if (!compiled) return std::unexpected(compiled.error());
    regex = *compiled;
  }
  return std::make_unique<ByteLevelPreTokenizer>(*prefix, std::move(regex));
}

}  // namespace

// Maps bytes one to one onto code points, so the original bytes can be recovered. The 188 values
// accepted by the printable test keep their own number; the other 68 take 256 to 323 in ascending
// order, so byte 0 becomes 256, space (32) becomes 288 and byte 173 becomes 323.
std::string byte_level_encode(std::string_view bytes) {
  static const std::array<char32_t, 256> kTable = [] {
    std::array<char32_t, 256> table{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      table[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return table;
  }();
  std::string out;
  // Table entries stay below 0x800 and so need at most two UTF-8 bytes, which makes twice the
  // input length enough.
  out.reserve(bytes.size() * 2);
  // The cast matters where char is signed: bytes from 128 up would otherwise be negative indexes.
  for (char byte : bytes) unicode::append(out, kTable[static_cast<unsigned char>(byte)]);
  return out;
}

Result<std::unique_ptr<const PreTokenizer>> make_pre_tokenizer(const nlohmann::json& config) {
  if (config.is_null()) return std::unique_ptr<const PreTokenizer>{};
  const std::string type = json_fields::type_of(config);
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "Whitespace") {
    // Compiled once here and shared by later calls, so pre_tokenize doesn't compile it again for
    // each text.
    auto regex = Regex::compile(R"(\w+|[^\w\s]+)");
    if (!regex) return std::unexpected(regex.error());
    return std::make_unique<WhitespacePreTokenizer>(*regex);
  }
  if (type == "Split") return make_split(config);
  if (type == "ByteLevel") return make_byte_level(config);
  if (type == "Sequence") {
    const auto it = config.find("pretokenizers");
    if (it == config.end() || !it->is_array()) {
      return fail("pre_tokenizer Sequence: field 'pretokenizers' must be an array");
    }
    std::vector<std::unique_ptr<const PreTokenizer>> steps;
    for (const auto& step : *it) {
      auto made = make_pre_tokenizer(step);
      if (!made) return std::unexpected(made.error());
      // A null step builds successfully to a null pointer and is skipped, because
      // SequencePreTokenizer calls its steps unchecked.
      if (*made) steps.push_back(std::move(*made));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(steps));
  }
  return fail(fmt::format("unsupported pre_tokenizer type '{}'", type));
}

}  // namespace plovrek::signals::tokenizer
