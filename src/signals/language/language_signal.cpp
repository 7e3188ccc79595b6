/*
 * Decides whether a text is in the configured language. The detector names the language by a
 * three-letter code, the table here turns that into two letters, and the result is compared with
 * the lower-cased configured code. from_config gives its evaluators one shared detector, while the
 * constructor takes whichever detector the caller supplies. evaluate_inline just passes the
 * context's text to evaluate_text, which changes no member.
 */
#include "signals/language/language_signal.hpp"

#include <array>
#include <utility>

#include "signals/language/cld2_detector.hpp"
#include "utils/lowercase.hpp"

namespace plovrek::signals::language {

namespace {

// Change the size together with the rows: too many rows do not compile, while too few leave pairs
// of empty strings at the end, which an empty code would then match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 69> kIso6393To6391 = {{
    {"epo", "eo"}, {"eng", "en"}, {"rus", "ru"}, {"cmn", "zh"}, {"spa", "es"}, {"por", "pt"},
    {"ita", "it"}, {"ben", "bn"}, {"fra", "fr"}, {"deu", "de"}, {"ukr", "uk"}, {"kat", "ka"},
    {"ara", "ar"}, {"hin", "hi"}, {"jpn", "ja"}, {"heb", "he"}, {"yid", "yi"}, {"pol", "pl"},
    {"amh", "am"}, {"jav", "jv"}, {"kor", "ko"}, {"nob", "nb"}, {"dan", "da"}, {"swe", "sv"},
    {"fin", "fi"}, {"tur", "tr"}, {"nld", "nl"}, {"hun", "hu"}, {"ces", "cs"}, {"ell", "el"},
    {"bul", "bg"}, {"bel", "be"}, {"mar", "mr"}, {"kan", "kn"}, {"ron", "ro"}, {"slv", "sl"},
    {"hrv", "hr"}, {"srp", "sr"}, {"mkd", "mk"}, {"lit", "lt"}, {"lav", "lv"}, {"est", "et"},
    {"tam", "ta"}, {"vie", "vi"}, {"urd", "ur"}, {"tha", "th"}, {"guj", "gu"}, {"uzb", "uz"},
    {"pan", "pa"}, {"aze", "az"}, {"ind", "id"}, {"tel", "te"}, {"pes", "fa"}, {"mal", "ml"},
    {"ori", "or"}, {"mya", "my"}, {"nep", "ne"}, {"sin", "si"}, {"khm", "km"}, {"tuk", "tk"},
    {"aka", "ak"}, {"zul", "zu"}, {"sna", "sn"}, {"afr", "af"}, {"lat", "la"}, {"slk", "sk"},
    {"cat", "ca"}, {"tgl", "tl"}, {"hye", "hy"},
}};

// The static is built on the first call, with the language guaranteeing a single construction even
// when threads race, and each caller gets another reference to that same object.
std::shared_ptr<const LanguageDetector> shared_cld2() {
  static const auto detector = std::make_shared<const Cld2Detector>();
  return detector;
}

}  // namespace

// The comparison is exact, so "ENG" finds nothing. The returned view points at a string literal
// and stays valid after the call.
std::optional<std::string_view> iso639_1_for(std::string_view iso639_3) {
  for (const auto& [three, two] : kIso6393To6391) {
    if (three == iso639_3) return two;
  }
  return std::nullopt;
}

LanguageSignalEvaluator::LanguageSignalEvaluator(std::string_view configured_name,
                                                 std::string_view language,
                                                 std::shared_ptr<const LanguageDetector> detector)
    : name_("language." + std::string(configured_name)),
      expected_(utils::to_lower_full(language)),
      detector_(std::move(detector)) {}

std::shared_ptr<LanguageSignalEvaluator> LanguageSignalEvaluator::from_config(
    const config::schema::LanguageSignal& signal) {
  return std::make_shared<LanguageSignalEvaluator>(signal.name, signal.language, shared_cld2());
}

SignalEvaluationResult LanguageSignalEvaluator::evaluate_text(std::string_view text) const {
  auto detection = detector_->detect(text);
  std::optional<std::string_view> detected;
  // "eng" becomes "en", while a three-letter code outside the table, such as "swa", leaves
  // detected empty and takes the same path as a failed detection.
  if (detection && detection->iso639_3.size() == 3) detected = iso639_1_for(detection->iso639_3);
  if (!detected) {
    return SignalEvaluationResult(name_, 0.0f, false)
        .with_metadata("detected_language", "unknown")
        .with_metadata("expected_language", expected_)
        .with_metadata("error", "language_detection_failed");
  }
  // A configured "EN" matches because the constructor lowered it, but "eng" or " en" cannot equal
  // a two-letter value.
  const bool matched = expected_.size() == 2 && expected_ == *detected;
  // The score is the detector's confidence even without a match: French text at 0.9 with "en"
  // expected gives score 0.9 and matched false. Callers must therefore read matched as well.
  return SignalEvaluationResult(name_, static_cast<float>(detection->confidence), matched)
      .with_metadata("detected_language", std::string(*detected))
      .with_metadata("expected_language", expected_);
}

EvaluationOutcome LanguageSignalEvaluator::evaluate_inline(
    const SignalEvaluationContext& ctx) const {
  return evaluate_text(ctx.text);
}

}  // namespace plovrek::signals::language
