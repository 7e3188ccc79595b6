/*
 * Checks how a detected language becomes a signal result: the detector gives a three-letter code
 * and a confidence, the evaluator maps the code to two letters, compares it with the configured
 * one and reports both in the metadata. Most evaluator tests run on the real CLD2 detector, and a
 * fixed detector supplies codes that are hard to provoke with text. Further tests cover the
 * detector's memory between calls, the mapping of CLD2's own codes and the order of registration.
 */
#include "signals/language/language_signal.hpp"

#include <cld2/public/compact_lang_det.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "signals/language/cld2_detector.hpp"
#include "signals/registration.hpp"

namespace plovrek::signals::language {
namespace {

using Metadata = std::map<std::string, std::string>;

// This sentence and the French one are also cases of the detector's own test, where they give eng
// and fra at 0.99.
const char* kEnglish =
    "The quick brown fox jumps over the lazy dog while the farmer watches from the porch and "
    "wonders whether the rain will come before the harvest is finished this year.";
const char* kFrench =
    "Le renard brun rapide saute par-dessus le chien paresseux pendant que le fermier regarde "
    "depuis le porche et se demande si la pluie viendra avant la fin de la récolte.";

// Makes a new detector on each call, so the evaluators in these tests share no detector object.
std::shared_ptr<const LanguageDetector> cld2() { return std::make_shared<Cld2Detector>(); }

TEST(LanguageSignalTest, EnglishMatchesItsCodeInAnyCase) {
  LanguageSignalEvaluator en("english", "en", cld2());
  auto r = en.evaluate_text(kEnglish);
  EXPECT_EQ(r.name, "language.english");
  EXPECT_TRUE(r.matched);
  EXPECT_GT(r.score, 0.5f);
  // Both codes are in the two-letter form; the detector's three-letter code does not appear in the
  // metadata.
  EXPECT_EQ(r.metadata, (Metadata{{"detected_language", "en"}, {"expected_language", "en"}}));
  EXPECT_TRUE(LanguageSignalEvaluator("e", "EN", cld2()).evaluate_text(kEnglish).matched);
  // A configured three-letter code does not match, because the comparison happens after "eng" has
  // been mapped to "en". The leading blank in " en" below is not trimmed and also prevents a
  // match.
  auto three = LanguageSignalEvaluator("e", "eng", cld2()).evaluate_text(kEnglish);
  EXPECT_FALSE(three.matched);
  EXPECT_EQ(three.metadata.at("detected_language"), "en");
  EXPECT_FALSE(LanguageSignalEvaluator("e", " en", cld2()).evaluate_text(kEnglish).matched);

  auto fr = en.evaluate_text(kFrench);
  EXPECT_FALSE(fr.matched);
  // A mismatch keeps the detector's confidence as its score, so callers must look at matched and
  // not take a score above zero for a match.
  EXPECT_GT(fr.score, 0.0f);
  EXPECT_EQ(fr.metadata.at("detected_language"), "fr");
}

TEST(LanguageSignalTest, MappedLanguages) {
  struct Case {
    const char* text;
    const char* code;
  };
  // Each code is both the configured one and the one expected in the metadata, so a row checks the
  // mapping and the match together. Chinese, for example, is cmn in the detector's result and zh
  // here.
  const Case cases[] = {
      {"我们今天去公园散步，天气非常好，孩子们在草地上玩耍，老人们坐在长椅上聊天，大家都很开心。",
       "zh"},
      {"امروز هوا بسیار خوب است و ما تصمیم گرفتیم که با خانواده به پارک برویم و در آنجا ناهار "
       "بخوریم و کمی استراحت کنیم.",
       "fa"},
      {"I dag er været veldig fint, og vi har bestemt oss for å gå en lang tur i skogen med hele "
       "familien før vi spiser middag hjemme.",
       "nb"},
      {"היום מזג האוויר נפלא ואנחנו החלטנו ללכת לפארק עם כל המשפחה כדי לאכול ארוחת צהריים "
       "ולנוח קצת בצל העצים.",
       "he"},
      {"Hodiaŭ la vetero estas tre bela, kaj ni decidis promeni en la parko kun la tuta familio "
       "antaŭ ol vespermanĝi hejme kune.",
       "eo"},
  };
  for (const auto& c : cases) {
    auto r = LanguageSignalEvaluator("l", c.code, cld2()).evaluate_text(c.text);
    EXPECT_EQ(r.metadata.at("detected_language"), c.code) << c.text;
    EXPECT_TRUE(r.matched) << c.text;
  }
}

// Each text gets its own detection however texts alternate: the detector remembers only the
// last one it read on this thread, and nothing beyond its size cap.
TEST(Cld2AdapterTest, RepeatedAndAlternatingTextsKeepTheirOwnDetections) {
  // A single detector for the whole test, since a new one per text could hide a stale answer.
  const Cld2Detector detector;
  const std::string english = "The weather is lovely today and we are going for a long walk.";
  const std::string german = "Das Wetter ist heute herrlich und wir machen einen langen Spaziergang.";
  std::string long_french;
  // Ends at 300 KiB or slightly above, as the case for the size cap. It is sent twice in a row and
  // must give fra both times.
  while (long_french.size() < 300 * 1024) {
    long_french += "Il fait très beau aujourd'hui et nous allons faire une longue promenade. ";
  }
  // The order covers a repeat, a change, a return to an earlier text and the switch into and out
  // of the long one. The codes below pair with it by index, so both arrays must change together.
  const std::string texts[] = {english, english, german, english, long_french, long_french,
                               german,  german};
  const std::string codes[] = {"eng", "eng", "deu", "eng", "fra", "fra", "deu", "deu"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto detection = detector.detect(texts[i]);
    ASSERT_TRUE(detection) << i;
    EXPECT_EQ(detection->iso639_3, codes[i]) << i;
  }
  // The last text read was German, so a stale answer would show up here as deu.
  EXPECT_EQ(detector.detect("   "), std::nullopt);
}

TEST(LanguageSignalTest, FailureResult) {
  const Metadata failure{{"detected_language", "unknown"},
                         {"error", "language_detection_failed"},
                         {"expected_language", "en"}};
  // Long enough to be read, yet it fails like an empty text. FakeDetectorCodes below shows the
  // same for the code isl at confidence 0.9: a language without a two-letter mapping counts as not
  // detected.
  const char* icelandic =
      "Í dag er veðrið mjög gott og við ákváðum að fara í langan göngutúr í skóginum með allri "
      "fjölskyldunni áður en við borðum kvöldmat heima.";
  for (const char* text : {icelandic, "", "   ", "hello"}) {
    auto r = LanguageSignalEvaluator("l", "en", cld2()).evaluate_text(text);
    EXPECT_FALSE(r.matched) << text;
    EXPECT_EQ(r.score, 0.0f) << text;
    EXPECT_EQ(r.metadata, failure) << text;
  }
}

// Ignores the text and returns what it was built with, so a test can choose any code and
// confidence, valid or not.
class FixedDetector : public LanguageDetector {
 public:
  explicit FixedDetector(std::optional<Detection> d) : d_(std::move(d)) {}
  std::optional<Detection> detect(std::string_view) const override { return d_; }

 private:
  std::optional<Detection> d_;
};

TEST(LanguageSignalTest, FakeDetectorCodes) {
  auto with = [](std::optional<Detection> d) {
    return LanguageSignalEvaluator("l", "de", std::make_shared<FixedDetector>(std::move(d)))
        .evaluate_text("text");
  };
  // A code of four letters and a well-formed one without a mapping both end as failures, however
  // high the confidence.
  EXPECT_EQ(with(Detection{"abcd", 0.9}).metadata.at("error"), "language_detection_failed");
  EXPECT_EQ(with(Detection{"isl", 0.9}).metadata.at("error"), "language_detection_failed");
  EXPECT_EQ(with(std::nullopt).metadata.at("detected_language"), "unknown");
  // Maps to de and matches with a score of 0.25, so the evaluator sets no minimum confidence above
  // that.
  auto de = with(Detection{"deu", 0.25});
  EXPECT_TRUE(de.matched);
  EXPECT_EQ(de.score, 0.25f);
}

TEST(Cld2AdapterTest, EveryCld2LanguageReachesExactlyTheTable) {
  std::set<std::string> reached;
  std::vector<std::string> chinese_sources;
  for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
    const std::string code = CLD2::LanguageCode(static_cast<CLD2::Language>(i));
    const std::string iso = cld2_code_to_iso639_3(code);
    // Skips codes with no three-letter form and languages that have no two-letter mapping, since
    // neither can produce a signal.
    if (iso.size() != 3 || !iso639_1_for(iso)) continue;
    reached.insert(iso);
    if (iso == "cmn") chinese_sources.push_back(code);
  }
  // reached is a set, so zh and zh-Hant, which both lead to cmn, count as one language in the 69.
  EXPECT_EQ(reached.size(), 69u);
  EXPECT_EQ(chinese_sources, (std::vector<std::string>{"zh", "zh-Hant"}));
  // iw and jw are the older codes of Hebrew and Javanese and need their own mapping, as does the
  // regional sr-ME, which must not fall back to Serbian.
  EXPECT_EQ(cld2_code_to_iso639_3("iw"), "heb");
  EXPECT_EQ(cld2_code_to_iso639_3("jw"), "jav");
  EXPECT_EQ(cld2_code_to_iso639_3("nn"), "nno");
  EXPECT_EQ(cld2_code_to_iso639_3("sr-ME"), "cnr");
  EXPECT_EQ(cld2_code_to_iso639_3("cy"), "cym");
  EXPECT_EQ(cld2_code_to_iso639_3("ms"), "msa");
  EXPECT_EQ(cld2_code_to_iso639_3("ceb"), "ceb");
}

TEST(LanguageRegistrationTest, RegistersLanguageAndLatencyInOrder) {
  EvaluatorRegistry registry;
  register_language_evaluators(registry, {{"english", "EN", std::nullopt}});
  register_latency_evaluators(registry, {{"fast", 0.05, std::nullopt}});
  // Stops here on a wrong count, because the checks below index into the list.
  ASSERT_EQ(registry.evaluators().size(), 2u);
  EXPECT_EQ(registry.evaluators()[0]->signal_name(), "language.english");
  EXPECT_EQ(registry.evaluators()[0]->signal_type(), "language");
  EXPECT_EQ(registry.evaluators()[1]->signal_name(), "latency.fast");
  EXPECT_EQ(registry.evaluators()[1]->signal_type(), "latency");
}

}  // namespace
}  // namespace plovrek::signals::language
