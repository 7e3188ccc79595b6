#include "signals/language/cld2_detector.hpp"

// The CLD2 header uses FILE without including <cstdio>.
#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "utils/white_space.hpp"

namespace plovrek::signals::language {

namespace {

// ISO 639-1 -> ISO 639-2/T for the two-letter codes CLD2 reports, sorted by code for the
// binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 147> kIso6391To6393 = {{
    {"aa", "aar"}, {"ab", "abk"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"}, {"ar", "ara"},
    {"as", "asm"}, {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"be", "bel"}, {"bg", "bul"},
    {"bh", "bih"}, {"bi", "bis"}, {"bn", "ben"}, {"bo", "bod"}, {"br", "bre"}, {"bs", "bos"},
    {"ca", "cat"}, {"co", "cos"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"}, {"de", "deu"},
    {"dv", "div"}, {"dz", "dzo"}, {"ee", "ewe"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"},
    {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fi", "fin"}, {"fj", "fij"}, {"fo", "fao"},
    {"fr", "fra"}, {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"},
    {"gu", "guj"}, {"gv", "glv"}, {"ha", "hau"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"},
    {"ht", "hat"}, {"hu", "hun"}, {"hy", "hye"}, {"ia", "ina"}, {"id", "ind"}, {"ie", "ile"},
    {"ig", "ibo"}, {"ik", "ipk"}, {"is", "isl"}, {"it", "ita"}, {"iu", "iku"}, {"ja", "jpn"},
    {"jv", "jav"}, {"ka", "kat"}, {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"},
    {"ko", "kor"}, {"ks", "kas"}, {"ku", "kur"}, {"ky", "kir"}, {"la", "lat"}, {"lb", "ltz"},
    {"lg", "lug"}, {"ln", "lin"}, {"lo", "lao"}, {"lt", "lit"}, {"lv", "lav"}, {"mg", "mlg"},
    {"mi", "mri"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"}, {"ms", "msa"},
    {"mt", "mlt"}, {"my", "mya"}, {"na", "nau"}, {"nb", "nob"}, {"ne", "nep"}, {"nl", "nld"},
    {"nr", "nbl"}, {"ny", "nya"}, {"oc", "oci"}, {"om", "orm"}, {"or", "ori"}, {"os", "oss"},
    {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"}, {"rm", "roh"},
    {"rn", "run"}, {"ro", "ron"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sd", "snd"},
    {"sg", "sag"}, {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"},
    {"so", "som"}, {"sq", "sqi"}, {"sr", "srp"}, {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"},
    {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"},
    {"ti", "tir"}, {"tk", "tuk"}, {"tn", "tsn"}, {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"},
    {"tt", "tat"}, {"tw", "twi"}, {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"},
    {"ve", "ven"}, {"vi", "vie"}, {"vo", "vol"}, {"wo", "wol"}, {"xh", "xho"}, {"yi", "yid"},
    {"yo", "yor"}, {"za", "zha"}, {"zu", "zul"},
}};
static_assert(std::ranges::is_sorted(kIso6391To6393, {},
                                     &std::pair<std::string_view, std::string_view>::first));

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCld2Special = {{
    {"iw", "heb"},
    {"jw", "jav"},
    {"no", "nob"},
    {"nn", "nno"},
    {"zh", "cmn"},
    {"zh-Hant", "cmn"},
    {"fa", "pes"},
    {"tl", "tgl"},
    {"sr-ME", "cnr"},
}};

}  // namespace

std::string cld2_code_to_iso639_3(std::string_view code) {
  for (const auto& [from, to] : kCld2Special) {
    if (code == from) return std::string(to);
  }
  const auto* found = std::ranges::lower_bound(
      kIso6391To6393, code, {}, &std::pair<std::string_view, std::string_view>::first);
  if (found != kIso6391To6393.end() && found->first == code) return std::string(found->second);
  return std::string(code);
}

namespace {

// The detection's code for a CLD2 language code: its ISO 639-3 code, or empty for the results that
// are no detection (no code, "un", the "xx-" codes of bare scripts).
std::string detected_code(std::string_view cld2_code) {
  if (cld2_code.empty() || cld2_code == "un" || cld2_code.starts_with("xx-")) return {};
  return cld2_code_to_iso639_3(cld2_code);
}

// detected_code of every CLD2 language, worked out once: mapping the code at each detection took
// some 470 instructions, 1.5 % of the detection of a short prompt.
std::string detected_code(CLD2::Language language) {
  using Codes = std::array<std::string, CLD2::NUM_LANGUAGES>;
  static const Codes codes = [] {
    Codes all;
    for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
      all[static_cast<std::size_t>(i)] =
          detected_code(std::string_view(CLD2::LanguageCode(static_cast<CLD2::Language>(i))));
    }
    return all;
  }();
  if (language < 0 || language >= CLD2::NUM_LANGUAGES) {
    return detected_code(std::string_view(CLD2::LanguageCode(language)));
  }
  return codes[static_cast<std::size_t>(language)];
}

std::optional<Detection> run_cld2(std::string_view text);

// The last text this thread detected and its result: every language signal of a request asks
// about the same text, one after another on the request's thread. Longer texts are not kept, so
// a thread holds little memory for it.
constexpr std::size_t kMaxRememberedText = 256 * 1024;
struct LastDetection {
  bool valid = false;
  std::string text;
  std::optional<Detection> result;
};
thread_local LastDetection last_detection;

}  // namespace

std::optional<Detection> Cld2Detector::detect(std::string_view text) const {
  if (utils::is_blank(text) ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  LastDetection& last = last_detection;
  if (last.valid && last.text == text) return last.result;
  std::optional<Detection> result = run_cld2(text);
  last.valid = false;  // an allocation failure below leaves no half-written entry
  if (text.size() > kMaxRememberedText) return result;
  last.text.assign(text);
  last.result = result;
  last.valid = true;
  return result;
}

namespace {

std::optional<Detection> run_cld2(std::string_view text) {
  const int length = static_cast<int>(text.size());
  CLD2::CLDHints hints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language language3[3];
  int percent3[3] = {0, 0, 0};
  double normalized_score3[3] = {0, 0, 0};
  int text_bytes = 0;
  bool is_reliable = false;
  int valid_prefix_bytes = 0;
  const CLD2::Language summary = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), length, /*is_plain_text=*/true, &hints, /*flags=*/0, language3, percent3,
      normalized_score3, nullptr, &text_bytes, &is_reliable, &valid_prefix_bytes);
  if (valid_prefix_bytes < length || summary == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  std::string code = detected_code(summary);
  if (code.empty()) return std::nullopt;

  // Confidence: the summary language's percent of the text / 100, halved when not reliable.
  int percent = 0;
  for (int i = 0; i < 3; ++i) {
    if (language3[i] == summary) {
      percent = percent3[i];
      break;
    }
  }
  double confidence = static_cast<double>(percent) / 100.0;
  if (!is_reliable) confidence /= 2.0;
  return Detection{std::move(code), confidence};
}

}  // namespace

}  // namespace plovrek::signals::language
