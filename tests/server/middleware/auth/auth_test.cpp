/*
 * Tests the authentication layers and the router's admission of request heads in memory, without a
 * connection. One table of header values runs against both the layer that knows user ids and the
 * one that holds digests alone: they must accept the same values and differ only in attaching a
 * user. Further tests fix the refusal answers, the log events and the order of authentication,
 * path and method checks. A check() that returns no answer has admitted the request.
 */
#include "server/middleware/auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "config/secrets/resolve.hpp"
#include "server/router.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server::middleware::auth {
namespace {

using config::secrets::token_hash;

// The position of a token decides its user id in token_map(), so reordering this list breaks the
// ids expected in kCases. Beside a plain token it holds one with a leading blank, one with a tab
// inside and one with bytes outside ASCII.
const std::vector<std::string> kTokens = {"s3cret", " lead", "a\tb", "caf\xc3\xa9"};

// Built from the same tokens as token_map(), so that kCases holds for both layers.
std::set<std::string> token_set() {
  std::set<std::string> out;
  for (const auto& t : kTokens) out.insert(token_hash(t));
  return out;
}

std::map<std::string, std::string> token_map() {
  std::map<std::string, std::string> out;
  // Index 1, " lead", becomes "user1", for example.
  for (std::size_t i = 0; i < kTokens.size(); ++i)
    out.emplace(token_hash(kTokens[i]), "user" + std::to_string(i));
  return out;
}

// Adds one authorization header per value, in the given order; an empty list gives a head without
// that header.
http::Request head_with(std::vector<std::string> authorization) {
  http::Request head;
  head.method = "POST";
  head.path = "/v1/chat/completions";
  head.headers.push_back({"host", "x"});
  for (auto& value : authorization) head.headers.push_back({"authorization", std::move(value)});
  return head;
}

struct Case {
  std::string name;
  std::vector<std::string> authorization;  // values in arrival order
  std::optional<std::string> user;         // the accepted user, nothing for 401
};

// The value must be "Bearer", one blank, then the token exactly as stored, with nothing trimmed.
// "Bearer  lead" therefore yields " lead", which is user1, while "Bearer  s3cret" yields "
// s3cret", which is unknown.
const std::vector<Case> kCases = {
    {"NoHeader", {}, std::nullopt},
    {"Exact", {"Bearer s3cret"}, "user0"},
    {"LowerCaseScheme", {"bearer s3cret"}, std::nullopt},
    {"UpperCaseScheme", {"BEARER s3cret"}, std::nullopt},
    {"NoBlank", {"Bearers3cret"}, std::nullopt},
    {"TabInsteadOfBlank", {"Bearer\ts3cret"}, std::nullopt},
    {"OtherScheme", {"Basic s3cret"}, std::nullopt},
    {"BareToken", {"s3cret"}, std::nullopt},
    {"TwoBlanks", {"Bearer  s3cret"}, std::nullopt},
    {"TrailingBlank", {"Bearer s3cret "}, std::nullopt},
    {"TrailingTab", {"Bearer s3cret\t"}, std::nullopt},
    {"EmptyToken", {"Bearer "}, std::nullopt},
    {"SchemeOnly", {"Bearer"}, std::nullopt},
    {"Prefix", {"Bearer s3cre"}, std::nullopt},
    {"Extension", {"Bearer s3cret2"}, std::nullopt},
    {"HighByteAfterToken", {"Bearer s3cret\x80"}, std::nullopt},
    {"LeadingBlankIsPartOfTheToken", {"Bearer  lead"}, "user1"},
    {"LeadingBlankMissing", {"Bearer lead"}, std::nullopt},
    {"TabInsideTheToken", {"Bearer a\tb"}, "user2"},
    // Would match byte for byte, but only visible ASCII and tabs are accepted.
    {"Utf8Token", {"Bearer caf\xc3\xa9"}, std::nullopt},
    {"ControlByte", {"Bearer s3cret\x01"}, std::nullopt},
};

// A failed ASSERT leaves only this helper, so the calling loop goes on with its next case; the
// check also keeps the next line from reading an empty optional.
void expect_unauthorized(const std::optional<http::Response>& answer, const std::string& name) {
  ASSERT_TRUE(answer) << name;
  EXPECT_EQ(answer->status, 401u) << name;
}

TEST(AuthMiddleware, HeaderValuesWithUserIds) {
  AuthLayerWithUserIds layer(token_map());
  for (const auto& c : kCases) {
    // A new context for each case, so that a user attached by an earlier one cannot hide a missing
    // or wrong result.
    http::RequestContext context;
    auto answer = layer.check(head_with(c.authorization), context);
    if (c.user) {
      EXPECT_FALSE(answer) << c.name;
      ASSERT_TRUE(context.user) << c.name;
      EXPECT_EQ(context.user->user_id, *c.user) << c.name;
    } else {
      expect_unauthorized(answer, c.name);
      // A refusal must not leave a user behind in the context.
      EXPECT_FALSE(context.user) << c.name;
    }
  }
}

TEST(AuthMiddleware, HeaderValuesWithInlineTokensAttachNoUser) {
  AuthLayer layer(token_set());
  for (const auto& c : kCases) {
    http::RequestContext context;
    auto answer = layer.check(head_with(c.authorization), context);
    if (c.user) {
      EXPECT_FALSE(answer) << c.name;
    } else {
      expect_unauthorized(answer, c.name);
    }
    // Checked for accepted and refused values alike: this layer knows digests but no names, so the
    // context stays without a user.
    EXPECT_FALSE(context.user) << c.name;
  }
}

// Which of two headers counts would depend on who reads them: neither is examined, with either
// layer, and the answer is not the 401 that a wrong token gets.
TEST(AuthMiddleware, TwoAuthorizationHeadersGet400WhateverTheyHold) {
  plovrek::testing::LogCapture logs;
  // One log for both layers, on a clock that stands still: the first failure alone is written.
  auto failures = std::make_shared<FailureLog>(
      [] { return FailureLog::Clock::time_point(std::chrono::seconds(100)); });
  AuthLayerWithUserIds with_ids(token_map(), failures);
  AuthLayer inline_tokens(token_set(), failures);
  // The valid token comes first, last, beside an empty value and twice over. Taking the first
  // header, taking the last, skipping empty ones or merging equal ones would each let some pair
  // through.
  const std::vector<std::vector<std::string>> pairs = {
      {"Bearer s3cret", "Bearer wrong"},
      {"Bearer wrong", "Bearer s3cret"},
      {"", "Bearer s3cret"},
      {"Bearer s3cret", "Bearer s3cret"},
  };
  for (const auto& pair : pairs) {
    const std::string name = pair[0] + " | " + pair[1];
    for (const bool ids : {true, false}) {
      http::RequestContext context;
      const auto answer = ids ? with_ids.check(head_with(pair), context)
                              : inline_tokens.check(head_with(pair), context);
      ASSERT_TRUE(answer) << name;
      EXPECT_EQ(answer->status, 400u) << name;
      // The whole header list is compared, so an additional header would fail here too.
      EXPECT_EQ(answer->headers, (http::Headers{{"content-type", "application/json"}}));
      EXPECT_EQ(std::get<std::string>(answer->body),
                R"({"error":{"message":"More than one authorization header",)"
                R"("type":"invalid_request_error","code":"invalid_api_key"}})");
      EXPECT_FALSE(context.user) << name;
    }
  }
  const auto events = logs.events();
  // Four pairs against two layers make eight refusals, of which the shared log writes one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, utils::log::Level::Warn);
  EXPECT_EQ(events[0].message, "Authentication failed: more than one authorization header");
}

TEST(AuthMiddleware, EmptyTokenTablesMatchNothing) {
  // The resolvers refuse empty tokens, so "Bearer " cannot match even a digest of "".
  http::RequestContext context;
  // An answer means refusal: with no digests to compare, an empty token and an ordinary one must
  // both be turned away.
  EXPECT_TRUE(AuthLayer({}).check(head_with({"Bearer "}), context));
  EXPECT_TRUE(AuthLayerWithUserIds({}).check(head_with({"Bearer s3cret"}), context));
}

TEST(AuthMiddleware, SuccessReplacesAnEarlierUser) {
  AuthLayerWithUserIds layer(token_map());
  http::RequestContext context;
  // Stands for a user set before the layer runs; the authenticated one must overwrite it, not be
  // dropped in its favour.
  context.user = AuthenticatedUser{"someone"};
  EXPECT_FALSE(layer.check(head_with({"Bearer s3cret"}), context));
  EXPECT_EQ(context.user, AuthenticatedUser{"user0"});
}

TEST(AuthMiddleware, LogsNameTheUserButNeverTheHeader) {
  plovrek::testing::LogCapture logs;
  // The layers get no common failure log here, unlike in the test with two headers, and the first
  // failure of each is expected in the log.
  AuthLayerWithUserIds with_ids(token_map());
  AuthLayer inline_tokens(token_set());
  http::RequestContext context;
  EXPECT_FALSE(with_ids.check(head_with({"Bearer s3cret"}), context));
  EXPECT_TRUE(with_ids.check(head_with({"Bearer s3cret2"}), context));
  EXPECT_FALSE(inline_tokens.check(head_with({"Bearer s3cret"}), context));
  EXPECT_TRUE(inline_tokens.check(head_with({"Basic s3cret"}), context));

  const auto events = logs.events();
  // Four checks give three events: the success with a user id at Info, then one failure from each
  // layer at Warn.
  ASSERT_EQ(events.size(), 3u);  // the inline success logs nothing
  EXPECT_EQ(events[0].level, utils::log::Level::Info);
  EXPECT_EQ(events[0].target, "plovrek::server::middleware::auth");
  EXPECT_EQ(events[0].message, "Authenticated request from user: user0");
  EXPECT_EQ(events[0].fields, (utils::log::Fields{{"user_id", "user0"}}));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(events[i].level, utils::log::Level::Warn);
    EXPECT_EQ(events[i].message, "Authentication failed: invalid or missing token");
    EXPECT_TRUE(events[i].fields.empty());
  }
  // The search for the plain token also covers "Bearer s3cret2" and "Basic s3cret", since both
  // header values contain it.
  for (const auto& e : events) {
    EXPECT_THAT(e.message, ::testing::Not(::testing::HasSubstr("s3cret")));
    for (const auto& [key, value] : e.fields)
      EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("s3cret")));
  }
}

TEST(AuthMiddleware, UnauthorizedResponseIsFixed) {
  const auto response = unauthorized_response();
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.headers, (http::Headers{{"content-type", "application/json"}}));
  const auto& body = std::get<std::string>(response.body);
  EXPECT_EQ(body, R"({"error":{"message":"Invalid or missing authentication token",)"
                  R"("type":"invalid_request_error","code":"invalid_api_key"}})");
  // The same length that the tests over HTTP expect in the content-length header.
  EXPECT_EQ(body.size(), 119u);
}

// Fills the handler slot of routes in tests that stop at admission; no expectation here depends on
// its answer.
boost::asio::awaitable<http::Response> unused(http::Request, http::RequestContext) {
  co_return http::Response::empty(200);
}

// The route table as the server builds it, with a counting guard in front of the API paths.
struct GuardedRouter {
  Router router;
  // Shared with the guard lambda, which the router keeps after the constructor has returned; the
  // test reads the count through this pointer.
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  GuardedRouter() {
    Router api;
    api.add("POST", "/v1/chat/completions", unused, /*behind_auth=*/true);
    api.add("GET", "/v1/usage", unused, /*behind_auth=*/true);
    // The layer is a temporary, so the guard has to work after the layer object is gone.
    auto guard = AuthLayerWithUserIds(token_map()).guard();
    api.guard_routes_behind_auth(
        [guard, calls = calls](const http::Request& head, http::RequestContext& context) {
          ++*calls;
          return guard(head, context);
        });
    router.merge(std::move(api));
    Router metrics;
    metrics.add("GET", "/metrics", unused);
    router.merge(std::move(metrics));
  }
};

TEST(AdmitHead, TheLayerRunsBeforeTheMethodCheckAndOnlyOnApiPaths) {
  struct AdmitCase {
    std::string method, path;
    std::vector<std::string> authorization;
    unsigned status;  // 0: admitted to a route
    // Expected flag of the refusal: set for the 401 cases, clear for 404 and 405.
    bool unauthenticated;
    bool guard_ran;
  };
  // A wrong method on an API path gives 401 without a valid token and 405 with one, so the guard
  // comes before the method check. Unknown paths get 404 without running the guard; the trailing
  // slash makes "/v1/chat/completions/" one of them.
  const std::vector<AdmitCase> cases = {
      {"POST", "/v1/chat/completions", {}, 401, true, true},
      {"POST", "/v1/chat/completions", {"Bearer s3cret"}, 0, false, true},
      {"GET", "/v1/chat/completions", {}, 401, true, true},
      {"GET", "/v1/chat/completions", {"Bearer s3cret"}, 405, false, true},
      {"GET", "/v1/usage", {"Bearer nope"}, 401, true, true},
      {"DELETE", "/v1/usage", {"Bearer s3cret"}, 405, false, true},
      {"GET", "/metrics", {}, 0, false, false},
      {"GET", "/metrics", {"Bearer nope"}, 0, false, false},
      {"POST", "/metrics", {}, 405, false, false},
      {"GET", "/nope", {}, 404, false, false},
      {"POST", "/v1/chat/completions/", {}, 404, false, false},
  };
  for (const auto& c : cases) {
    // A new table for each case starts the counter at 0, so the expected count is exactly 1 or 0.
    GuardedRouter table;
    auto head = head_with(c.authorization);
    head.method = c.method;
    head.path = c.path;
    http::RequestContext context;
    auto admitted = table.router.admit_head(head, context);
    const std::string name = c.method + " " + c.path;
    EXPECT_EQ(*table.calls, c.guard_ran ? 1 : 0) << name;
    if (c.status == 0) {
      // Admission yields the matched route itself; comparing its path shows that the right one was
      // found.
      ASSERT_TRUE(std::holds_alternative<const Route*>(admitted)) << name;
      EXPECT_EQ(std::get<const Route*>(admitted)->path, c.path);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HeadRefusal>(admitted)) << name;
    const auto& refusal = std::get<HeadRefusal>(admitted);
    EXPECT_EQ(refusal.response.status, c.status) << name;
    EXPECT_EQ(refusal.unauthenticated, c.unauthenticated) << name;
  }
}

TEST(AdmitHead, WithoutALayerEveryRequestPassesWithoutAUser) {
  Router router;
  // The flag only marks the route. No guard has been installed through guard_routes_behind_auth(),
  // so a head without any authorization header is admitted.
  router.add("POST", "/v1/chat/completions", unused, /*behind_auth=*/true);
  http::RequestContext context;
  auto admitted = router.admit_head(head_with({}), context);
  EXPECT_TRUE(std::holds_alternative<const Route*>(admitted));
  EXPECT_FALSE(context.user);
}

}  // namespace
}  // namespace plovrek::server::middleware::auth
