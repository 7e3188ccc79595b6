/*
 * Drives the authentication layers over real HTTP/1.1 connections and checks what the client
 * receives and what the handlers learn of the caller. table() builds the routes behind a chosen
 * layer, TestServer serves them, and a RawClient sends hand-written request bytes. The API
 * handlers record the user in a shared Seen, which shows who was accepted and whether a refused
 * request got through to a handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "config/secrets/resolve.hpp"
#include "server/middleware/auth/auth.hpp"
#include "tests/server/http_test_support.hpp"

namespace plovrek::server::middleware::auth {
namespace {

using namespace std::chrono_literals;
using server::testing::RawClient;
using server::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared byte for byte; its length is the 119 expected of the content-length header, so the two
// change together.
constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"message":"Invalid or missing authentication token",)"
    R"("type":"invalid_request_error","code":"invalid_api_key"}})";

// What the handlers saw of the caller, in request order ("-" for no user).
struct Seen {
  // Handlers add entries on the server's thread while the test reads from its own.
  std::mutex mutex;
  std::vector<std::string> users;
  void add(const http::RequestContext& context) {
    std::lock_guard lock(mutex);
    users.push_back(context.user ? context.user->user_id : "-");
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return users;
  }
};

// What table() puts in front of the API routes: nothing, a layer that holds token digests alone,
// or one that maps a digest to a user id.
enum class Layer { None, InlineTokens, TokensFile };

// The server's route table over handlers that record the caller.
Router table(Layer layer, std::shared_ptr<Seen> seen) {
  // Echoes the request body, so that a test with several requests on one connection can tell which
  // one an answer belongs to.
  auto record = [seen](http::Request request,
                       http::RequestContext context) -> boost::asio::awaitable<http::Response> {
    seen->add(context);
    co_return http::Response::with_body(200, "text/plain", "body:" + request.body);
  };
  Router api;
  api.add("POST", "/v1/chat/completions", record, /*behind_auth=*/true);
  api.add("GET", "/v1/usage", record, /*behind_auth=*/true);
  // The layers are given the digest, while clients send the token itself; this is the one token
  // that table() accepts.
  const std::string digest = config::secrets::token_hash("s3cret");
  if (layer == Layer::InlineTokens) api.guard_routes_behind_auth(AuthLayer({digest}).guard());
  if (layer == Layer::TokensFile)
    api.guard_routes_behind_auth(AuthLayerWithUserIds({{digest, "alice"}}).guard());
  Router router;
  router.merge(std::move(api));
  // Added without the behind_auth flag and in a router that gets no guard, so /metrics answers
  // without a token.
  Router metrics;
  metrics.add("GET", "/metrics",
              [](http::Request, http::RequestContext) -> boost::asio::awaitable<http::Response> {
                co_return http::Response::with_body(200, "text/plain", "metrics");
              });
  router.merge(std::move(metrics));
  return router;
}

// An empty `authorization` leaves the header out altogether. `extra` must consist of whole header
// lines, each with its CRLF, because the blank line that ends the head follows directly.
std::string chat(std::string_view authorization, std::string_view body,
                 std::string_view extra = "") {
  std::string out = "POST /v1/chat/completions HTTP/1.1\r\nhost: t\r\n";
  if (!authorization.empty()) out += "authorization: " + std::string(authorization) + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n";
  return out + std::string(body);
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(AuthOverHttp1, UnauthorizedAnswerIsFixedAndClosesTheConnection) {
  auto seen = std::make_shared<Seen>();
  TestServer server(table(Layer::TokensFile, seen));
  // The last request uses a method that its path does not support. It must still get 401 and not
  // 405, since authentication comes before the method check.
  const std::vector<std::string> requests = {
      chat("", "{}"),
      chat("Bearer wrong", "{}"),
      chat("Bearer s3cret\xc3\xa9", "{}"),
      "GET /v1/usage HTTP/1.1\r\nhost: t\r\n\r\n",
      "GET /v1/chat/completions HTTP/1.1\r\nhost: t\r\n\r\n",
  };
  for (const auto& request : requests) {
    // Each request needs a new connection, because the refusal closes the one it came on.
    RawClient client(server.port());
    client.send(request);
    auto response = client.read_response();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->result_int(), 401) << request;
    EXPECT_EQ(response->body(), kUnauthorizedBody);
    EXPECT_EQ((*response)["content-type"], "application/json");
    EXPECT_EQ((*response)["content-length"], "119");
    EXPECT_EQ((*response)["connection"], "close");
    EXPECT_THAT(server::testing::header_names(*response),
                Not(::testing::Contains("www-authenticate")));
    EXPECT_TRUE(client.closed_by_server(2s)) << request;
  }
  EXPECT_TRUE(seen->get().empty());
}

TEST(AuthOverHttp1, UnreadBodyIsNeverTakenForTheNextRequest) {
  auto seen = std::make_shared<Seen>();
  TestServer server(table(Layer::TokensFile, seen));
  RawClient client(server.port());
  // The body of the refused request is itself a complete request for a route that needs no token.
  // Were the connection read further, these 34 bytes would be answered with 200 and "metrics".
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(smuggled.size(), 34u);
  client.send(chat("Bearer wrong", smuggled));
  // The needle does not occur in the answers, so this collects everything until the server closes
  // or 3 seconds pass.
  const std::string all = client.read_until("never sent", 3s);
  EXPECT_EQ(count(all, "HTTP/1.1 "), 1u) << all;
  EXPECT_THAT(all, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(all, Not(HasSubstr("metrics")));
  EXPECT_TRUE(client.closed_by_server(2s));
}

// The client announces 5 body bytes and waits for permission to send them, so the refusal has to
// come from the head alone.
TEST(AuthOverHttp1, NoInterimContinueBeforeTheRefusal) {
  auto seen = std::make_shared<Seen>();
  TestServer server(table(Layer::TokensFile, seen));
  RawClient client(server.port());
  client.send(
      "POST /v1/chat/completions HTTP/1.1\r\nhost: t\r\nauthorization: Bearer no\r\n"
      "content-length: 5\r\nexpect: 100-continue\r\n\r\n");
  // An interim answer also ends in a blank line, so reading up to the first one shows which answer
  // came first.
  const std::string answer = client.read_until("\r\n\r\n", 2s);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
}

TEST(AuthOverHttp1, AuthenticatedConnectionIsKeptAlive) {
  auto seen = std::make_shared<Seen>();
  TestServer server(table(Layer::TokensFile, seen));
  RawClient client(server.port());
  // Four requests go out in one write; the answers must come back in the same order on the one
  // connection.
  client.send(
      chat("Bearer s3cret", "one") + chat("Bearer s3cret", "two") +
      "GET /metrics HTTP/1.1\r\nhost: t\r\n\r\n" +
      "GET /v1/chat/completions HTTP/1.1\r\nhost: t\r\nauthorization: Bearer s3cret\r\n\r\n");
  for (std::string_view body : {"body:one", "body:two", "metrics"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response) << body;
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->body(), body);
    EXPECT_TRUE(response->keep_alive());
  }
  // Authenticated, so the method check answers.
  auto wrong_method = client.read_response();
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->result_int(), 405);
  EXPECT_EQ((*wrong_method)["allow"], "POST");
  EXPECT_TRUE(wrong_method->keep_alive());
  // Two entries for four requests: /metrics has a handler that does not record, and the 405 is
  // answered without a handler.
  EXPECT_EQ(seen->get(), (std::vector<std::string>{"alice", "alice"}));
}

TEST(AuthOverHttp1, OnlyTheTokensFileLayerHandsTheUserToTheHandler) {
  struct Case {
    Layer layer;
    std::string authorization;
    std::vector<std::string> seen;
  };
  // The digest-only layer accepts the token but has no user id to pass on. Without a layer the
  // header is not examined, so even an unknown token gets through.
  const std::vector<Case> cases = {
      {Layer::TokensFile, "Bearer s3cret", {"alice"}},
      {Layer::InlineTokens, "Bearer s3cret", {"-"}},
      {Layer::None, "", {"-"}},
      {Layer::None, "Bearer anything", {"-"}},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    TestServer server(table(c.layer, seen));
    RawClient client(server.port());
    client.send(chat(c.authorization, "{}"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    // The handler records the caller before it answers, so the entry is present once the response
    // has been read.
    EXPECT_EQ(seen->get(), c.seen);
  }
}

}  // namespace
}  // namespace plovrek::server::middleware::auth
