/*
 * Pins the language and confidence that the CLD2 detector gives for a fixed set of texts, from
 * plain sentences in many scripts to markup, broken UTF-8 and blanks. A table of cases holds each
 * text with its expected detection, and one test runs them all through a single detector, twice
 * each. The first call has to read the text and the second may be answered from memory, so both
 * paths are held to the same figures. Two helpers build the long texts, which would be unwieldy as
 * literals.
 */
#include "signals/language/cld2_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plovrek::signals::language {
namespace {

// About 8 KB of English conversation: a system prompt and five user/assistant turns.
std::string conversation_8k() {
  // The system prompt comes first, and each turn is then set off by a blank line, so the text is
  // one string with paragraph breaks.
  std::string text =
      "You are a careful assistant for a team that maintains a routing service; answer in plain "
      "English and keep each answer short.";
  for (int turn = 0; turn < 10; ++turn) {
    text += "\n\n";
    // The mark is taken after the separator, so 780 bytes count for the turn's own words. Whole
    // sentences are added until it is reached, which lets a turn run over by less than one
    // sentence; ten turns give at least 7800 bytes.
    const std::size_t end = text.size() + 780;
    while (text.size() < end) {
      text += turn % 2 == 0
                  ? "Why does the proxy pick the large model for this request when the prompt "
                    "mentions a stack trace, and how would I route it to the small one instead? "
                  : "The keyword rule for code matches the words stack trace, so the coding rule "
                    "wins by its priority; lower that priority or add a rule above it. ";
    }
  }
  return text;
}

// Appends whole copies, so the result can be longer than size by up to one byte less than the
// part, and no multi-byte character is cut at the end. The part must not be empty, or the loop
// would not end for a size above zero.
std::string repeated(std::string_view part, std::size_t size) {
  std::string text;
  while (text.size() < size) text += part;
  return text;
}

// The text is an owned std::string because some cases are built at run time and one holds a NUL
// byte, which a C string could not carry. An empty expected means that the detector must give no
// detection; name serves to label failures.
struct Case {
  const char* name;
  std::string text;
  std::optional<Detection> expected;
};

// The detections of today's CLD2 call, pinned: a change to how the detector calls CLD2 must give
// every text the same language and the same confidence, to the last bit.
std::vector<Case> cases() {
  using std::nullopt;
  using namespace std::string_view_literals;
  // The nul_inside text needs its sv suffix: the view knows its length, while a plain literal
  // would end at the NUL and test a shorter, valid sentence. Each \x escape is followed by a
  // space, a backslash or the closing quote, because an escape swallows every hex digit after it.
  // Mixed texts pin low figures, 0.52 for English then German and 0.3 for English with Chinese.
  return {
      {"english",
       "The quick brown fox jumps over the lazy dog while the farmer watches from the porch and "
       "wonders whether the rain will come before the harvest is finished this year.",
       Detection{"eng", 0.99}},
      {"french",
       "Le renard brun rapide saute par-dessus le chien paresseux pendant que le fermier regarde "
       "depuis le porche et se demande si la pluie viendra avant la fin de la récolte.",
       Detection{"fra", 0.99}},
      {"german",
       "Das Wetter ist heute herrlich und wir machen nach dem Mittagessen einen langen Spaziergang "
       "durch den Wald bis zum See.",
       Detection{"deu", 0.99}},
      {"spanish",
       "El tiempo está precioso hoy y vamos a dar un largo paseo por el bosque con toda la familia "
       "antes de cenar en casa.",
       Detection{"spa", 0.99}},
      {"russian",
       "Сегодня прекрасная погода, и мы всей семьёй идём на долгую прогулку в лес перед ужином.",
       Detection{"rus", 0.99}},
      {"japanese", "今日はとても良い天気なので、家族みんなで公園へ散歩に行き、お弁当を食べました。",
       Detection{"jpn", 0.99}},
      {"chinese", "我们今天去公园散步，天气非常好，孩子们在草地上玩耍，老人们坐在长椅上聊天。",
       Detection{"cmn", 0.99}},
      {"arabic", "الطقس جميل جدا اليوم وقررنا أن نذهب إلى الحديقة مع العائلة لتناول الغداء.",
       Detection{"ara", 0.99}},
      {"hindi", "आज मौसम बहुत अच्छा है और हम पूरे परिवार के साथ पार्क में घूमने जा रहे हैं।",
       Detection{"hin", 0.99}},
      {"greek",
       "Σήμερα ο καιρός είναι υπέροχος και πηγαίνουμε μια μεγάλη βόλτα στο δάσος με την "
       "οικογένεια.",
       Detection{"ell", 1.0}},
      {"korean", "오늘은 날씨가 정말 좋아서 가족 모두 함께 공원에 산책을 다녀왔습니다.",
       Detection{"kor", 0.98}},
      {"thai", "วันนี้อากาศดีมาก พวกเราจึงไปเดินเล่นที่สวนสาธารณะกับครอบครัว", Detection{"tha", 1.0}},
      {"english_then_german",
       "The weather is lovely today and we are going for a long walk in the forest. Das Wetter ist "
       "heute herrlich und wir machen einen langen Spaziergang durch den Wald.",
       Detection{"deu", 0.52}},
      {"english_with_chinese",
       "Please translate this sentence for me, it is for my grandmother: 我们今天去公园散步。",
       Detection{"cmn", 0.3}},
      {"bench_prompt",
       "You are terse.\n\nPlease explain request 1-2-3 of the benchmark in two sentences.",
       Detection{"eng", 0.98}},
      {"padded_english",
       "\n\n   The weather is lovely today and we are going for a long walk in the forest.   \n",
       Detection{"eng", 0.98}},
      {"two_letters", "hi", nullopt},
      {"two_words", "Hallo Welt", nullopt},
      {"three_han", "日本語", nullopt},
      {"empty", "", nullopt},
      {"ascii_blanks", " \t\n\r ", nullopt},
      {"unicode_blanks", "\u00a0\u3000\u2003", nullopt},
      {"digits_and_punctuation", "12345 67890 !!! ??? 3.14", nullopt},
      {"code", "int main() { return 0; }", Detection{"eng", 0.94}},
      {"emoji", "\U0001F600\U0001F600 \U0001F44D", nullopt},
      {"conversation_8k", conversation_8k(), Detection{"eng", 0.99}},
      {"german_8k", repeated("Das Wetter ist heute herrlich und wir gehen lange spazieren. ", 8192),
       Detection{"deu", 0.97}},
      {"invalid_byte_inside",
       "Das Wetter ist heute herrlich \xff und wir machen einen langen Spaziergang.", nullopt},
      {"truncated_sequence_at_end",
       "Das Wetter ist heute herrlich und wir machen einen langen Spaziergang.\xe2\x82", nullopt},
      {"overlong_slash", "The weather is lovely today \xc0\xaf and we go for a walk.", nullopt},
      {"encoded_surrogate", "The weather is lovely today \xed\xa0\x80 and we go for a walk.",
       nullopt},
      {"control_character", "The weather is lovely today \x01 and we go for a walk.", nullopt},
      {"c1_control", "The weather is lovely today \xc2\x80 and we go for a walk.", nullopt},
      {"noncharacter", "The weather is lovely today \xef\xbf\xbe and we go for a walk.", nullopt},
      {"nul_inside",
       std::string("The weather is lovely today\0 and we are going for a long walk."sv), nullopt},
      {"markup_around_french",
       "<div class=\"container main-content\" data-role=\"navigation\"><p>Nous allons au marché ce "
       "matin pour acheter des légumes frais et du pain.</p></div>",
       Detection{"fra", 0.99}},
      {"entities_in_german",
       "Fisch &amp; Pommes &lt;lecker&gt; &quot;heute&quot; &#228; &auml; und wir gehen danach "
       "lange im Park spazieren.",
       Detection{"deu", 0.98}},
      {"script_then_french",
       "<script>var message = 'the quick brown fox jumps over the lazy dog';</script> Le renard "
       "brun rapide saute par-dessus le chien paresseux.",
       Detection{"eng", 0.99}},
      {"link_only", "<a href=\"https://example.com/path?query=1&amp;b=2\">link</a>",
       Detection{"eng", 0.98}},
      {"lang_attribute", "<html lang=\"de\"><body>The weather is lovely today.</body></html>",
       Detection{"eng", 0.98}},
  };
}

// One detector serves all cases, so the text it remembers from one case must not leak into the
// next. The texts all differ, which makes the first call for each a fresh read.
TEST(Cld2DetectorTest, DetectionsStayExactlyAsPinned) {
  const Cld2Detector detector;
  for (const auto& c : cases()) {
    // The second call is answered from the detector's memory of the text.
    for (int call = 0; call < 2; ++call) {
      const auto detection = detector.detect(c.text);
      // Compares presence before content and stops the test on a difference. Past the next line
      // both sides are known to hold a value, so the dereferences below are valid.
      ASSERT_EQ(detection.has_value(), c.expected.has_value()) << c.name;
      if (!detection) continue;
      EXPECT_EQ(detection->iso639_3, c.expected->iso639_3) << c.name;
      // Exact equality on purpose, with no tolerance: a confidence that moves in its last bit must
      // fail here.
      EXPECT_EQ(detection->confidence, c.expected->confidence) << c.name;
    }
  }
}

}  // namespace
}  // namespace plovrek::signals::language
