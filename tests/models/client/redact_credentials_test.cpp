/*
 * Runs redact_credentials over a table of texts and compares the whole result, so a row also pins
 * the text that must survive around a replaced credential.
 */
#include "models/client/redact_credentials.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plovrek::models::client {
namespace {

TEST(RedactCredentials, ReplacesTheKeyBearerTokensAndKeyShapedTokens) {
  struct Case {
    const char* text;
    std::optional<utils::Secret> key;
    const char* redacted;
  };
  const std::optional<utils::Secret> key = utils::Secret("Key-42.x/y");
  // Rows cover the configured key wherever it occurs, the token after "bearer" in any letter case,
  // and long sk- tokens. A bearer token ends before a quote, comma or backslash, so JSON and
  // escaped JSON keep their shape. sk-learn stays, and so does task-0123..., where sk- sits inside
  // a word.
  const Case cases[] = {
      {"plain failure", key, "plain failure"},
      {"key=Key-42.x/y and again Key-42.x/y", key, "key=[redacted] and again [redacted]"},
      {R"({"authorization":"Bearer abc.def-1"})", std::nullopt,
       R"({"authorization":"Bearer [redacted]"})"},
      {"authorization: bearer\tzzz, next", std::nullopt, "authorization: bearer\t[redacted], next"},
      {R"(got \"BEARER t0k\" here)", std::nullopt, R"(got \"BEARER [redacted]\" here)"},
      {"Bearer", std::nullopt, "Bearer"},
      {"Bearer  ", std::nullopt, "Bearer  "},
      {"unbearerable x", std::nullopt, "unbearerable x"},
      {"key sk-or-v1-0123456789abcdef0123 end", std::nullopt, "key [redacted] end"},
      {"sk-learn and task-0123456789abcdefghijklmn", std::nullopt,
       "sk-learn and task-0123456789abcdefghijklmn"},
      {"Bearer Key-42.x/y", key, "Bearer [redacted]"},
      {"no key configured Key-42.x/y", std::nullopt, "no key configured Key-42.x/y"},
      {"empty key stays", utils::Secret(""), "empty key stays"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_credentials(c.text, c.key), c.redacted) << c.text;
  }
}

}  // namespace
}  // namespace plovrek::models::client
