#include "server/http2/header_mapping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/http/body_channel.hpp"

namespace plovrek::server::http2 {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

std::vector<std::string> names(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

TEST(RequestFields, PseudoHeadersFillMethodPathAndQueryAndTheRestIsKept) {
  http::Request request;
  std::string authority;
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                        {":scheme", "http"},
                                                        {":authority", "127.0.0.1:8080"},
                                                        {":path", "/v1/usage?window=7d&x=%20"},
                                                        {"authorization", "Bearer a"},
                                                        {"x-dup", "1"},
                                                        {"x-dup", "2"}}) {
    add_request_field(request, authority, name, value);
  }
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(authority, "127.0.0.1:8080");
  EXPECT_EQ(request.path, "/v1/usage");
  EXPECT_EQ(request.query, "window=7d&x=%20");
  EXPECT_THAT(request.headers, ElementsAre(http::Header{"authorization", "Bearer a"},
                                           http::Header{"x-dup", "1"}, http::Header{"x-dup", "2"}));
}

// HTTP/1.1 drops the blanks around a field value; so does the mapping, so that a header means
// the same over both protocols. Blanks inside a value stay.
TEST(RequestFields, ValuesAreTrimmedOfBlanksAtTheirEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer a ", "Bearer a"},
      {"Bearer a\t", "Bearer a"},
      {" \tBearer a", "Bearer a"},
      {"a  b\tc", "a  b\tc"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [sent, kept] : cases) {
    http::Request request;
    std::string authority;
    add_request_field(request, authority, "authorization", sent);
    EXPECT_THAT(request.headers, ElementsAre(http::Header{"authorization", kept})) << sent;
  }
}

TEST(RequestFields, AuthorityBecomesTheHostHeaderUnlessOneWasSent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    http::Headers expected;
  };
  const std::vector<Case> cases = {
      {"authority only",
       {{":authority", "example.test:8801"}, {":path", "/"}, {"accept", "*/*"}},
       {{"host", "example.test:8801"}, {"accept", "*/*"}}},
      {"host sent as well",
       {{":authority", "a.test"}, {"accept", "*/*"}, {"host", "b.test"}},
       {{"accept", "*/*"}, {"host", "b.test"}}},
      {"neither", {{":path", "/"}, {"accept", "*/*"}}, {{"accept", "*/*"}}},
      {"empty authority", {{":authority", ""}, {"accept", "*/*"}}, {{"accept", "*/*"}}},
  };
  for (const auto& c : cases) {
    http::Request request;
    std::string authority;
    for (const auto& [name, value] : c.fields) add_request_field(request, authority, name, value);
    finish_request_head(request, std::move(authority));
    EXPECT_EQ(request.headers, c.expected) << c.name;
  }
}

TEST(ResponseHeaderBlock, DropsConnectionSpecificHeadersAndFramesTheBody) {
  auto response = http::Response::json(401, R"({"error":{}})");
  for (const char* name : {"Connection", "keep-alive", "Proxy-Connection", "transfer-encoding",
                           "upgrade", "Content-Length"}) {
    response.add_header(name, "x");
  }
  response.add_header("X-Cost", "0.1");
  auto block = response_header_block(response);
  EXPECT_THAT(names(block),
              ElementsAre(":status", "content-type", "x-cost", "date", "content-length"));
  EXPECT_EQ(block[0].value, "401");
  EXPECT_EQ(block.back().value, "12");
}

TEST(ResponseHeaderBlock, NoContentLengthForAStreamOrABodilessStatus) {
  auto [tx, rx] = http::make_chunk_channel(boost::asio::system_executor());
  auto stream = http::Response::stream(200, {{"content-type", "text/event-stream"}},
                                       http::StreamBody{std::move(rx), std::nullopt});
  EXPECT_THAT(names(response_header_block(stream)), ElementsAre(":status", "content-type", "date"));
  EXPECT_THAT(names(response_header_block(http::Response::empty(204))),
              ElementsAre(":status", "date"));
  EXPECT_THAT(names(response_header_block(http::Response::empty(404))),
              ElementsAre(":status", "date", "content-length"));
}

}  // namespace
}  // namespace plovrek::server::http2
