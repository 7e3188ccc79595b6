/*
 * Builds a normaliser from its JSON description and runs it on UTF-8 text. make_normalizer picks a
 * class by the type text and calls itself for the members of a Sequence, so sequences can nest.
 * The classes hold only settings fixed at construction, and normalize returns a new string without
 * touching them. Work on single characters decodes to code points, filters them and encodes again.
 */
#include "signals/tokenizer/normalizer.hpp"

#include <fmt/format.h>

#include <vector>

#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Removes only marks that stand as code points of their own. A precomposed U+00E9 passes
// unchanged, while its decomposed form, "e" followed by U+0301, comes out as "e".
std::string strip_marks(std::string_view text) {
  std::u32string out;
  for (char32_t c : unicode::decode(text)) {
    if (!unicode::is_mark_nonspacing(c)) out.push_back(c);
  }
  return unicode::encode(out);
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        chinese_chars_(chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  std::string normalize(std::string_view text) const override {
    std::u32string chars;
    for (char32_t c : unicode::decode(text)) {
      if (clean_text_) {
        const bool kept_control = c == '\t' || c == '\n' || c == '\r';
        // Tab, newline and carriage return are exempt from the is_other test so that they reach
        // the next line and become spaces; dropping them would join the words on either side.
        if (c == 0 || c == 0xfffd || (!kept_control && unicode::is_other(c))) continue;
        if (kept_control || unicode::is_white_space(c)) c = ' ';
      }
      // The added spaces let a later split on white space make a word of each such character: "a",
      // U+4E2D, "b" without spaces becomes three words. Two in a row get two spaces between them.
      if (chinese_chars_ && is_chinese_char(c)) {
        chars.push_back(' ');
        chars.push_back(c);
        chars.push_back(' ');
      } else {
        chars.push_back(c);
      }
    }
    std::string out = unicode::encode(chars);
    // Decomposition has to come first, because strip_marks can't see an accent inside a
    // precomposed letter. The result isn't composed again, so the text stays in NFD form.
    if (strip_accents_) out = strip_marks(unicode::normalize(unicode::Form::Nfd, out));
    if (lowercase_) out = unicode::lowercase(out);
    return out;
  }

 private:
  bool clean_text_;
  bool chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form form) : form_(form) {}
  std::string normalize(std::string_view text) const override {
    return unicode::normalize(form_, text);
  }

 private:
  unicode::Form form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string_view text) const override { return unicode::lowercase(text); }
};

// Drops non-spacing marks only; files pair it with NFD to remove accents.
class StripAccentsNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string_view text) const override { return strip_marks(text); }
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<const Normalizer>> steps)
      : steps_(std::move(steps)) {}
  std::string normalize(std::string_view text) const override {
    std::string out(text);
    // Each step reads the output of the one before, so the order in the file matters: StripAccents
    // placed ahead of NFD would miss precomposed letters. With no steps the text comes back
    // unchanged.
    for (const auto& step : steps_) out = step->normalize(out);
    return out;
  }

 private:
  std::vector<std::unique_ptr<const Normalizer>> steps_;
};

Result<std::unique_ptr<const Normalizer>> make_bert(const nlohmann::json& config) {
  constexpr std::string_view kWhat = "normalizer BertNormalizer";
  auto clean = json_fields::boolean(config, "clean_text", true, kWhat);
  auto chinese = json_fields::boolean(config, "handle_chinese_chars", true, kWhat);
  auto lowercase = json_fields::boolean(config, "lowercase", true, kWhat);
  // Read as an optional so that a missing value differs from an explicit false: with lowercase
  // true, a missing field strips accents, but false keeps them.
  auto strip = json_fields::optional_boolean(config, "strip_accents", kWhat);
  if (!clean) return std::unexpected(clean.error());
  if (!chinese) return std::unexpected(chinese.error());
  if (!lowercase) return std::unexpected(lowercase.error());
  if (!strip) return std::unexpected(strip.error());
  // strip_accents null follows lowercase.
  return std::make_unique<BertNormalizer>(*clean, *chinese, strip->value_or(*lowercase),
                                          *lowercase);
}

}  // namespace

Result<std::unique_ptr<const Normalizer>> make_normalizer(const nlohmann::json& config) {
  // This is a success that holds a null pointer, so a caller has to test the pointer as well as
  // the Result.
  if (config.is_null()) return std::unique_ptr<const Normalizer>{};
  const std::string type = json_fields::type_of(config);
  if (type == "BertNormalizer") return make_bert(config);
  if (type == "NFC") return std::make_unique<FormNormalizer>(unicode::Form::Nfc);
  if (type == "NFD") return std::make_unique<FormNormalizer>(unicode::Form::Nfd);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(unicode::Form::Nfkc);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Sequence") {
    const auto it = config.find("normalizers");
    if (it == config.end() || !it->is_array()) {
      return fail("normalizer Sequence: field 'normalizers' must be an array");
    }
    std::vector<std::unique_ptr<const Normalizer>> steps;
    for (const auto& step : *it) {
      auto made = make_normalizer(step);
      if (!made) return std::unexpected(made.error());
      // A null member of the list builds to a null pointer and is left out here, because
      // SequenceNormalizer dereferences its steps without a check.
      if (*made) steps.push_back(std::move(*made));
    }
    return std::make_unique<SequenceNormalizer>(std::move(steps));
  }
  return fail(fmt::format("unsupported normalizer type '{}'", type));
}

}  // namespace plovrek::signals::tokenizer
