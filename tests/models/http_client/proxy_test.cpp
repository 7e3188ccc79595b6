/*
 * Checks proxy selection from the environment in two steps: first the decision alone, as a table
 * of variables and URLs, then real exchanges on both roads with one local server acting as the
 * proxy and another as the target. Both steps replace the process's proxy variables for the length
 * of one case, and the bodies and request lines seen by the servers tell which way an exchange
 * went.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "models/http_client/http_client.hpp"
#include "models/http_client/proxy_env.hpp"
#include "models/http_client/url.hpp"
#include "tests/models/http_client/harness.hpp"
#include "tests/models/http_client/raw_server.hpp"

namespace plovrek::models::http_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;
using test::RawServer;
using test::Road;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The proxy variables are exactly the given ones while it lives.
class ProxyEnvironment {
 public:
  // Saves the values as strings, because the pointers from getenv need not stay valid once the
  // environment changes. The eight variables are cleared before the given ones are set, so
  // settings of the machine cannot leak into a case.
  explicit ProxyEnvironment(std::vector<std::pair<const char*, std::string>> set) {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    // Clearing first removes variables that the case set but that were absent before; the saved
    // ones, empty values included, are then put back.
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name, value.c_str(), 1);
  }
  // A copy would restore the environment a second time, possibly in the middle of another case.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::string>> saved_;
};

TEST(ProxyMayApply, ReadsTheVariablesAsCurlDoes) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> environment;
    const char* url;
    bool applies;
  };
  const Case cases[] = {
      {{}, "http://api.example.com/v1", false},
      {{{"http_proxy", "http://p:3128"}}, "http://api.example.com/v1", true},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://api.example.com/v1", true},
      {{{"http_proxy", "http://p:3128"}}, "https://api.example.com/v1", false},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example.com/v1", true},
      {{{"ALL_PROXY", "socks5://p"}}, "http://api.example.com/v1", true},
      {{{"all_proxy", ""}}, "http://api.example.com/v1", false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "*"}}, "http://api.example.com/v1", false},
      {{{"all_proxy", "http://p"}, {"NO_PROXY", "x.org, .example.com"}},
       "http://api.example.com/v1",
       false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "example.com"}}, "http://example.com/v1", false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "ample.com"}}, "http://example.com/v1", true},
      {{{"all_proxy", "http://p"}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1:8/v1", false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "127.0.0.0/8"}}, "http://127.0.0.1:8/v1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ProxyEnvironment environment(c.environment);
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(proxy_may_apply(url->origin), c.applies);
  }
}

// Holds no harness, because the environment has to be set for each case before the client is
// built.
class ProxyTest : public ::testing::TestWithParam<Road> {};

INSTANTIATE_TEST_SUITE_P(Roads, ProxyTest, ::testing::Values(Road::Curl, Road::Worker),
                         test::road_name);

// A proxy setting that applies sends the exchange through the proxy, in absolute form; one that
// no_proxy exempts leaves it direct.
TEST_P(ProxyTest, ProxySettingsOfTheEnvironmentAreHonoured) {
  // Declared before the servers, whose destructors join the threads that use `mutex` and `seen`.
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto answer = [&](const char* body) {
    return [&, body](RawServer::Peer& peer, std::size_t) {
      std::string request;
      while (!(request = peer.read_request()).empty()) {
        {
          // The request line is recorded before the answer is written, so it is in `seen` by the
          // time the client has the body.
          std::lock_guard lock(mutex);
          seen.push_back(request.substr(0, request.find("\r\n")));
        }
        // The length marks the end of the body, so the connection can stay open for the loop's
        // next request.
        peer.write(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                   std::to_string(std::string_view(body).size()) + "\r\n\r\n" + body);
      }
    };
  };
  RawServer proxy(answer("proxied"));
  RawServer upstream(answer("direct"));
  const std::string url = upstream.url("/v1/x");
  struct Case {
    std::vector<std::pair<const char*, std::string>> environment;
    const char* body;
    std::string request_line;
  };
  const Case cases[] = {
      {{{"http_proxy", proxy.url("")}}, "proxied", "POST " + url + " HTTP/1.1"},
      {{{"http_proxy", proxy.url("")}, {"no_proxy", "127.0.0.1"}}, "direct", "POST /v1/x HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProxyEnvironment environment(c.environment);
    // A new client for each case, built after the variables are set and destroyed before they are
    // restored.
    Harness harness(GetParam());
    auto body = harness.run([&]() -> asio::awaitable<std::string> {
      HttpRequest request;
      request.url = url;
      request.body = "{}";
      auto exchange = harness.client().start(std::move(request));
      auto head = co_await exchange.read_head(5s);
      if (!head) co_return "failed: " + head.error().text;
      co_return (co_await exchange.read_all()).value_or("failed");
    });
    EXPECT_EQ(body, c.body);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.request_line);
  }
}

}  // namespace
}  // namespace plovrek::models::http_client
