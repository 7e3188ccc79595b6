#include "models/http_client/url.hpp"

#include <gtest/gtest.h>

namespace plovrek::models::http_client {
namespace {

TEST(ParseUrl, TakesThePlainFormsAndLeavesTheRestToCurl) {
  struct Case {
    const char* url;
    bool parsed;
    bool tls = false;
    const char* host = "";
    std::uint16_t port = 0;
    const char* target = "";
    const char* host_header = "";
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat?x=1#top", true, false, "127.0.0.1", 8080, "/v1/chat?x=1",
       "127.0.0.1:8080"},
      {"HTTPS://api.example.com", true, true, "api.example.com", 443, "/", "api.example.com"},
      {"https://api.example.com:443/v1", true, true, "api.example.com", 443, "/v1",
       "api.example.com"},
      {"http://[::1]:9000?q", true, false, "::1", 9000, "/?q", "[::1]:9000"},
      {"ftp://example.com/", false},
      {"127.0.0.1:9000/v1", false},
      {"http://user:secret@example.com/", false},
      {"http://example.com:0/", false},
      {"http://example.com:65536/", false},
      {"http://example.com:80x/", false},
      {"http:///v1", false},
      {"http://exa mple.com/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_url(c.url);
    ASSERT_EQ(url.has_value(), c.parsed);
    if (!url) continue;
    EXPECT_EQ(url->origin.tls, c.tls);
    EXPECT_EQ(url->origin.host, c.host);
    EXPECT_EQ(url->origin.port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header, c.host_header);
  }
}

}  // namespace
}  // namespace plovrek::models::http_client
