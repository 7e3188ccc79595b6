/*
 * Checks that redact_url_userinfo hides credentials in a URL and leaves other URLs as they are.
 */
#include "utils/redact_url.hpp"

#include <gtest/gtest.h>

namespace plovrek::utils {
namespace {

TEST(RedactUrl, UserinfoIsReplaced) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // Userinfo runs to the last '@' before the path, so "a:b@c@" goes whole; an '@' in path or query
  // stays.
  const Case cases[] = {
      {"http://user:pw@127.0.0.1:9/v1/chat/completions",
       "http://***@127.0.0.1:9/v1/chat/completions"},
      {"https://token@host", "https://***@host"},
      {"http://a:b@c@host/p?q=x@y", "http://***@host/p?q=x@y"},
      {"http://host/path@segment", "http://host/path@segment"},
      {"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_userinfo(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace plovrek::utils
