#include "models/http_client/transport_errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plovrek::models::http_client {
namespace {

// The words the native transport uses are the linked libcurl's: every code reads as curl
// words it, whether a failure here names it or not.
TEST(CurlFailure, EveryCodeReadsAsTheLinkedCurlWordsIt) {
  for (int code = CURLE_OK + 1; code < CURL_LAST; ++code) {
    const auto curl_code = static_cast<CURLcode>(code);
    SCOPED_TRACE(code);
    const HttpError error = curl_failure(curl_code, "");
    EXPECT_EQ(error.kind, HttpError::Kind::Transport);
    EXPECT_EQ(error.text, curl_easy_strerror(curl_code));
  }
}

TEST(CurlFailure, AddsTheErrorBuffersDetailUnlessItRepeatsTheWords) {
  struct Case {
    const char* buffer;
    const char* text;
  };
  const Case cases[] = {
      {"", "Couldn't connect to server"},
      {" \t\r\n", "Couldn't connect to server"},
      {"Couldn't connect to server\n", "Couldn't connect to server"},
      {"Failed to connect to a port 1: Connection refused\n",
       "Couldn't connect to server: Failed to connect to a port 1: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    EXPECT_EQ(curl_failure(CURLE_COULDNT_CONNECT, c.buffer).text, c.text);
  }
}

}  // namespace
}  // namespace plovrek::models::http_client
